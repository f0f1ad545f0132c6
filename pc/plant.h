#pragma once
// What the program has read from its controller and put on the screen,
// handed to whoever keeps a record of the plant beside it (metrics, a
// trend log). With nobody listening each call does nothing. A call copies
// what it is given and returns: it never waits, allocates or fails, and
// nothing comes back to the program.
#include <cstdint>

namespace pc {

// After each status poll: the report buffer (positions 0-7 the latest
// report), how many of its bytes came this time, and the activity code.
void plant_status(const unsigned char* report, int number, int activity);
// The kW figure as just written on the screen; below zero: blanked.
void plant_kw(float kw);
// The load panel as shown: `count` loads (-1: the controller gave no
// list), their sizes in watts and their names, rows `stride` bytes apart.
void plant_loads(int count, const int16_t* watts, const unsigned char* names, int stride);

// The listener, set by the host on the machine.
class PlantRecorder {
 public:
  virtual void status(const unsigned char* report, int number, int activity) = 0;
  virtual void kw(float kw) = 0;
  virtual void loads(int count, const int16_t* watts, const unsigned char* names, int stride) = 0;

 protected:
  ~PlantRecorder() = default;
};

}  // namespace pc
