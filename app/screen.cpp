// The status screen template, drawn once at start-up as one stream of text
// from the home position; the console's wrap after column 80 moves it on.
#include "app/TAVC2_00.h"

namespace tav {

static void put(int fg, int bg, const char* s) {
  textcolor(fg);
  textbackground(bg);
  cprintf("%s", s);
}

static void rep(const char* glyph, int n) {
  for (int i = 0; i < n; i++) cprintf("%s", glyph);
}

// Left panel, columns 3-35; rows 12 and 16 are the dividers.
static const char* left_panel(int row) {
  switch (row) {
    case 3: return CP437("    Controller status lamps    ██");
    case 4: return CP437(" ┌────────────┐ ┌────────────┐ ██");
    case 5: return CP437(" │   PHASE    │ │  THROTTLE: │ ██");
    case 6: return CP437(" │            │ │  ADJ SPD   │ ██");
    case 7: return CP437(" │            │ │  ADJ KW    │ ██");
    case 8: return CP437(" │   SPEED    │ │            │ ██");
    case 9: return CP437(" │            │ │            │ ██");
    case 10: return CP437(" │ LO  OK  HI │ │  DOWN  UP  │ ██");
    case 11: return CP437(" └────────────┘ └────────────┘ ██");
    case 13: return CP437(" ┌───────────────────────────┐ ██");
    case 14: return CP437(" │ OVERHEAT     OVERSPEED    │ ██");
    case 15: return CP437(" └───────────────────────────┘ ██");
    case 17: return CP437(" ┌───────────────────────────┐ ██");
    case 18: return CP437(" │BALLAST                    │ ██");
    case 19: return CP437(" │     KW UNUSED  DAMPING    │ ██");
    default: return CP437(" └───────────────────────────┘ ██");  // row 20
  }
}

// Right panel, columns 37-80: the managed-loads box.
static void right_panel(int row) {
  textcolor(YELLOW);
  textbackground(BLUE);
  if (row == 3) {
    rep(" ", 43);
    cprintf("%s", CP437("█"));
  } else if (row == 4) {
    cprintf("%s", CP437(" ┌"));
    rep(CP437("─"), 39);
    cprintf("%s", CP437("┐ █"));
  } else if (row == 20) {
    cprintf("%s", CP437(" └"));
    rep(CP437("─"), 39);
    cprintf("%s", CP437("┘ █"));
  } else {
    cprintf("%s", CP437(" │"));
    cprintf("%2d", row - 4);
    cprintf("%s", CP437("   _____________________________     │ █"));
  }
}

int printmain() {
  int row;

  put(YELLOW, BLACK, "TAVMON Version 2.1      REAL TIME SYSTEM STATUS       TAV SMALL HYDRO CONTROLLER");

  textbackground(BLUE);
  rep(CP437("█"), 2);
  rep(CP437("▀"), 31);
  rep(CP437("█"), 3);
  rep(CP437("▀"), 43);
  cprintf("%s", CP437("█"));

  for (row = 3; row <= 20; row++) {
    put(YELLOW, BLUE, CP437("█"));
    if (row == 12 || row == 16) {
      textbackground(BROWN);
      rep(CP437("▄"), 31);
      rep(CP437("█"), 3);
      cprintf("%s", " ");
    } else {
      put(YELLOW, BROWN, (row == 13 || row == 17) ? CP437("▀") : " ");
      put(YELLOW, BLUE, left_panel(row));
      put(YELLOW, BROWN, " ");
    }
    right_panel(row);
  }

  textcolor(YELLOW);
  textbackground(BROWN);
  cprintf("%s", CP437("█"));
  rep(CP437("▄"), 31);
  rep(CP437("█"), 3);
  rep(CP437("▄"), 43);
  rep(CP437("█"), 2);

  put(LIGHTCYAN, BLACK, " ESC");
  put(YELLOW, BLACK, "=exit  ");
  put(LIGHTCYAN, BLACK, "S");
  put(YELLOW, BLACK, "=load Sizes  ");
  put(LIGHTCYAN, BLACK, "L");
  put(YELLOW, BLACK, "=Labels ");
  put(YELLOW, BLACK, " Port A:                SPI-HI:               ");

  put(LIGHTCYAN, BLACK, " M");
  put(YELLOW, BLACK, "=Message      THROTTLE: ");
  put(LIGHTCYAN, BLACK, "B");
  put(YELLOW, BLACK, CP437("=↓ "));
  put(LIGHTCYAN, BLACK, "U");
  put(YELLOW, BLACK, CP437("=↑ "));
  put(YELLOW, BLACK, " Port B:                SPI-LO:               ");

  put(LIGHTRED, BLACK, "                                  ");
  put(YELLOW, BLACK, " TSTOUT:                A/D #1:               ");
  put(LIGHTRED, BLACK, "                                  ");
  // Stops at column 79: the last cell would scroll the screen.
  put(YELLOW, BLACK, " ALARMS:                A/D #3:              ");

  return 1;
}

}  // namespace tav
