#pragma once
// The activity line (rows 24 and 25, columns 1 to 34) as the program
// writes it for each of its codes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "tests/app/scenario.h"

namespace scen {

// First and second rows of the activity line, by code.
inline const std::map<int, std::pair<std::string, std::string>> kActivity = {
    {1, {" Sending status report requests.  ", " Receiving & displaying data...   "}},
    {2, {" Sending requests for message and ", " status reports. Receiving both..."}},
    {4, {" Reprogramming load sizes in TAV. ", " Displaying actual TAV memory...  "}},
    {5, {" Reducing water. When this message", " disappears, output = user load..."}},
    {6, {" Requesting increased water force ", " if phase OK (uses \"ADJ KW\" mode)."}},
    {7, {" Edit the names of your managed   ", " loads. [ESC] to exit and save... "}},
    {8, {" Communications are down.         ", " Not receiving any data...        "}},
    {9, {" Requesting reduced water force.  ", " Will be ignored if no excess...  "}},
    {10, {" Requesting load setup. Watch lamp", " action after this message gone..."}},
};

// Both rows read as code `code`.
inline ::testing::AssertionResult shows_code(const Rig& s, int code) {
  const auto& [first, second] = kActivity.at(code);
  if (s.text(1, 24, 34) != first || s.text(1, 25, 34) != second)
    return ::testing::AssertionFailure() << "activity line reads \"" << s.text(1, 24, 34) << "\" / \""
                                         << s.text(1, 25, 34) << "\", not code " << code;
  return ::testing::AssertionSuccess();
}

// The first row reads as code `code`.
inline ::testing::AssertionResult shows_code_first_row(const Rig& s, int code) {
  if (s.text(1, 24, 34) != kActivity.at(code).first)
    return ::testing::AssertionFailure() << "activity line reads \"" << s.text(1, 24, 34) << "\", not code " << code;
  return ::testing::AssertionSuccess();
}

}  // namespace scen
