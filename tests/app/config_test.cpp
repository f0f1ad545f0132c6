// The configuration record: reading it, and each setting's display.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/app/scenario.h"

namespace {

using namespace scen;

struct CfigCase {
  int n;
  std::vector<std::pair<int, uint8_t>> bytes;  // configuration byte, value
  const char* shown;                           // ends in column 73
};

TEST(ShowCfig, EachSettingInItsUnitsRightAlignedToColumn73) {
  const CfigCase cases[] = {
      {0, {{0, 53}}, "     0"},
      {0, {{0, 52}}, "    -2"},
      {0, {{0, 54}}, "    +2"},
      {0, {{0, 0}}, "  -106"},
      {0, {{0, 255}}, "  +404"},
      {1, {{1, 10}, {3, 20}}, "   200"},
      {1, {{1, 255}, {3, 255}}, " 65025"},
      {1, {{1, 200}, {3, 0}}, "     0"},
      {2, {{2, 30}, {3, 20}}, "   600"},
      {2, {{2, 99}, {3, 0}}, "     0"},
      {3, {{3, 20}}, "  5120"},
      {3, {{3, 255}}, " 65280"},
      {3, {{3, 0}}, "     0"},
      {4, {{4, 30}}, " 0.500"},
      {4, {{4, 255}}, " 4.250"},
      {4, {{4, 0}}, " 0.000"},
      {5, {{5, 0}, {6, 0}}, "not used"},
      {5, {{5, 0x00}, {6, 0x01}}, "00:00:03"},
      {5, {{5, 0x04}, {6, 0xB0}}, "01:00:00"},  // r = 1200
      {5, {{5, 0x80}, {6, 0x00}}, "27:18:24"},
      {5, {{5, 0xFF}, {6, 0xFF}}, "54:36:45"},
      {6, {{7, 0}}, "0 pwr left"},
      {6, {{7, 129}}, "0 pwr left"},
      {6, {{7, 130}}, "LO lamp on"},
      {6, {{7, 131}}, "< 59.64 Hz"},
      {6, {{7, 132}}, "< 59.19 Hz"},
      {6, {{7, 135}}, "< 57.87 Hz"},
      {6, {{7, 200}}, "< 39.06 Hz"},
  };
  Rig rig;
  for (const CfigCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "setting " << c.n << " shows \"" << c.shown << "\"");
    for (auto [i, v] : c.bytes) tav::CfigBuff[i] = v;
    const int row = c.n + 9;
    const int len = int(strlen(c.shown));
    const int col = 74 - len;
    tav::gotoxy(1, row);
    tav::textbackground(tav::BLACK);
    tav::cprintf("%s", "################################################################################");
    tav::show_cfig(c.n, 9, tav::LIGHTRED, tav::RED);
    EXPECT_EQ(rig.text(col, row, len), c.shown);
    EXPECT_TRUE(rig.colours(col, row, len, tav::LIGHTRED, tav::RED));
    EXPECT_EQ(rig.cell(col - 1, row).ch, '#');
    EXPECT_EQ(rig.cell(74, row).ch, '#');
  }
}

TEST(ShowCfig, AnyOtherSettingWritesNothing) {
  Rig rig;
  for (int n : {-1, 7, 8}) {
    tav::show_cfig(n, 9, tav::YELLOW, tav::CYAN);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(rig.text(1, r, 80), std::string(80, ' ')) << n;
  }
}

struct FindCfigTest : ::testing::Test, Rig {
  FakeTav tav;
  FindCfigTest() {
    wire(1, tav);
    start();
    tav::init_a2d();
    tav.config = {1, 2, 3, 4, 5, 6, 7, 8};
  }
};

TEST_F(FindCfigTest, AllEightBytesReadTheRecord) {
  line[0]->sent.clear();
  EXPECT_EQ(tav::find_cfig(&tav::port[0], -1), 0);
  EXPECT_EQ(line[0]->sent_text(), "c");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tav::CfigBuff[i], i + 1);
  EXPECT_EQ(text(41, 16, 34), std::string(34, ' '));
}

TEST_F(FindCfigTest, ShortReplyFailsKeepingWhatCame) {
  tav::CfigBuff[7] = 99;
  tav.config_cut = 7;
  tav::textbackground(tav::CYAN);
  EXPECT_EQ(tav::find_cfig(&tav::port[0], -1), '?');
  for (int i = 0; i < 7; ++i) EXPECT_EQ(tav::CfigBuff[i], i + 1);
  EXPECT_EQ(tav::CfigBuff[7], 99);
  EXPECT_EQ(text(41, 16, 34), " Configuration not available. Bad ");
  EXPECT_EQ(text(41, 17, 34), " line or firmware needs upgrading.");
  EXPECT_TRUE(colours(41, 16, 34, tav::YELLOW, tav::CYAN));
}

TEST_F(FindCfigTest, ZeroHideKeepsAFailureQuiet) {
  tav.silent = true;
  EXPECT_EQ(tav::find_cfig(&tav::port[0], 0), '?');
  EXPECT_EQ(text(41, 16, 34), std::string(34, ' '));
  EXPECT_EQ(text(41, 17, 34), std::string(34, ' '));
}

}  // namespace
