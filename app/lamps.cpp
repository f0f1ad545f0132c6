// The status lamps and the raw bit patterns, drawn from the report bytes
// only where they changed (or on a full update).
#include "app/TAVC2_00.h"

namespace tav {

static void lamp(int color, const char* glyph) {
  textcolor(color);
  cprintf("%s", glyph);
}

void ScrnLamps(unsigned char newval, unsigned char oldval, int valid, int Count) {
  int i;

  if (valid > 0 && (newval != oldval || fullupdate)) {
    textbackground(BLUE);
    switch (Count) {
      case 1: {  // Port A: throttle DOWN and UP
        const int actu = newval & 0x60;
        if (actu != (oldval & 0x60) || fullupdate) {
          gotoxy(23, 9);
          if (actu == 0x20) {
            lamp(LIGHTGREEN, CP437("▀    "));
            lamp(DARKGRAY, CP437("▀"));
            if (comm_disp == 9) comm_disp = 5;  // the controller is reducing
          } else if (actu == 0x60) {
            lamp(DARKGRAY, CP437("▀    "));
            lamp(LIGHTGREEN, CP437("▀"));
          } else {
            lamp(DARKGRAY, CP437("▀    ▀"));
            if (comm_disp == 5) comm_disp = 1;  // reduction over
          }
        }
        break;
      }
      case 2: {  // Port B: ballast level
        const int bal = newval >> 4;
        gotoxy(13, 18);
        textcolor(LIGHTGREEN);
        for (i = 0; i < bal; i++) cprintf("%s", CP437("■"));
        textcolor(DARKGRAY);
        for (; i < 15; i++) cprintf("%s", CP437("■"));
        textcolor(LIGHTCYAN);
        cprintf(" %2d", bal);
        break;
      }
      case 4:  // ALARMS
        gotoxy(15, 14);
        lamp(newval & 0x08 ? LIGHTRED + BLINK : DARKGRAY, CP437("██"));
        gotoxy(29, 14);
        lamp(newval & 0x10 ? LIGHTRED + BLINK : DARKGRAY, CP437("██"));
        break;
      case 5: {  // SPI-HI: throttle mode
        const int throttle_mode = newval & 0x80;
        if (throttle_mode != (oldval & 0x80) || fullupdate) {
          gotoxy(30, 6);
          lamp(throttle_mode ? LIGHTGREEN : DARKGRAY, CP437("■"));
          gotoxy(30, 7);
          lamp(throttle_mode ? DARKGRAY : LIGHTGREEN, CP437("■"));
        }
        break;
      }
      case 6: {  // SPI-LO: speed, phase, managed loads on
        const int speed_ind = newval & 0xC0;
        if (speed_ind != (oldval & 0xC0) || fullupdate) {
          gotoxy(6, 9);
          const int lo = (speed_ind == 0x80 || speed_ind == 0x00) ? YELLOW : DARKGRAY;
          const int ok = speed_ind == 0xC0 ? LIGHTGREEN : DARKGRAY;
          const int hi = (speed_ind == 0x40 || speed_ind == 0x00) ? LIGHTRED : DARKGRAY;
          lamp(lo, CP437("██  "));
          lamp(ok, CP437("██  "));
          lamp(hi, CP437("██"));
        }
        const int phase = newval & 0x20;
        if (phase != (oldval & 0x20) || fullupdate) {
          gotoxy(14, 5);
          lamp(phase ? DARKGRAY : LIGHTRED, CP437("██"));
        }
        const int management = (newval & 0x1E) >> 1;
        if (mgmt_disp && (management != ((oldval & 0x1E) >> 1) || fullupdate)) {
          for (i = 1; i <= 15; i++) {
            gotoxy(42, i + 4);
            lamp(i <= management ? LIGHTGREEN : DARKGRAY, CP437("■"));
          }
        }
        break;
      }
      case 7:  // A/D #1: damping
        gotoxy(29, 19);
        textcolor(LIGHTCYAN);
        cprintf("%2d", newval / 5);
        break;
      default:  // TSTOUT and A/D #3 drive no lamps
        break;
    }
  }
  textcolor(YELLOW);
  textbackground(BLACK);
}

// The byte as eight 1s and 0s, in the colours in force. A byte beyond the
// first one missing from a short reply is blanked.
void Display_As_Binary(unsigned char newval, unsigned char oldval, int valid, int px, int py) {
  char bits[9];
  gotoxy(px, py);
  if (valid < 0) {
    cprintf("%s", "        ");
  } else if (newval != oldval || fullupdate) {
    for (int b = 0; b < 8; b++) bits[b] = (newval & (0x80 >> b)) ? '1' : '0';
    bits[8] = '\0';
    cprintf("%s", bits);
  }
}

// Blanks every lamp and value on `erase`; the raw fields keep what they show.
void hide_lamps(int erase) {
  int r;
  textbackground(erase);
  gotoxy(23, 9);
  cprintf("%s", "      ");
  gotoxy(13, 18);
  cprintf("%s", "                   ");
  gotoxy(15, 14);
  cprintf("%s", "  ");
  gotoxy(29, 14);
  cprintf("%s", "  ");
  gotoxy(6, 9);
  cprintf("%s", "          ");
  gotoxy(14, 5);
  cprintf("%s", "  ");
  if (mgmt_disp) {
    for (r = 5; r <= 19; r++) {
      gotoxy(42, r);
      cprintf("%s", " ");
    }
  }
  gotoxy(30, 6);
  cprintf("%s", " ");
  gotoxy(30, 7);
  cprintf("%s", " ");
  gotoxy(5, 19);
  cprintf("%s", "    ");
  plant_kw(-1.0f);
  gotoxy(29, 19);
  cprintf("%s", "  ");
}

}  // namespace tav
