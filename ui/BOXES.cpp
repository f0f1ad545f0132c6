#include "ui/BOXES.h"

#include "pc/cp437.h"

namespace tav {

using pc::cprintf;
using pc::gotoxy;
using pc::textbackground;

unsigned char BoxBuff[1028];

static void rep(const char* glyph, int n) {
  for (int i = 0; i < n; i++) cprintf("%s", glyph);
}

void swap_box(int direction) {
  int r;
  if (direction) {
    // The load lamps are not part of the picture: the dialogs redraw them.
    for (r = 5; r <= 19; r++) {
      gotoxy(42, r);
      cprintf("%s", " ");
    }
    for (r = 0; r <= 16; r++) {
      for (int k = 0; k <= 38; k++) {
        gotoxy(39 + k, 3 + r);
        BoxBuff[40 * r + k] = readscrn();
      }
      BoxBuff[40 * r + 39] = 0;
    }
  } else {
    for (r = 0; r <= 16; r++) {
      // Written back cell by cell: a saved character is never a control.
      gotoxy(39, 3 + r);
      for (int k = 0; k <= 38 && BoxBuff[40 * r + k] != 0; k++) pc::putcell(BoxBuff[40 * r + k]);
    }
  }
}

void ShadowBox(int Left, int Top, int Right, int Bottom, int BoxColor, int ShadowColor) {
  const int width = Right - Left + 1;
  textbackground(BoxColor);
  gotoxy(Left, Top);
  rep(CP437("▀"), width);
  for (int y = Top + 1; y <= Bottom - 1; y++) {
    gotoxy(Left, y);
    rep(" ", width);
    textbackground(ShadowColor);
    cprintf("%s", " ");
    textbackground(BoxColor);
  }
  gotoxy(Left + 1, Bottom);
  textbackground(ShadowColor);
  rep(CP437("▄"), width);
  textbackground(BoxColor);
}

void Frame(int Left, int Top, int Right, int Bottom) {
  gotoxy(Left, Top);
  cprintf("%s", CP437("┌"));
  rep(CP437("─"), Right - Left - 1);
  cprintf("%s", CP437("┐"));
  for (int y = Top + 1; y <= Bottom - 1; y++) {
    gotoxy(Left, y);
    cprintf("%s", CP437("│"));
    gotoxy(Right, y);
    cprintf("%s", CP437("│"));
  }
  gotoxy(Left, Bottom);
  cprintf("%s", CP437("└"));
  rep(CP437("─"), Right - Left - 1);
  cprintf("%s", CP437("┘"));
}

}  // namespace tav
