// The load size menu over the load panel, the in-place size editor, and the
// size message. The controller holds the sizes: every size left is sent at
// once and the whole list read back, so the screen shows what it stored.
#include <cstdlib>

#include "app/TAVC2_00.h"
#include "ui/BOXES.h"

namespace tav {

static char txt[5] = "0000";

static void say(int colour, const char* s) {
  textcolor(colour);
  cprintf("%s", s);
}

int watts_ask(COMMTABLE* comm) {
  int retval = 0;
  int key;
  int number;

  mgmt_disp = 0;
  swap_box(1);
  textcolor(BLUE);
  ShadowBox(39, 4, 76, 19, CYAN, DARKGRAY);
  textcolor(WHITE);
  Frame(40, 6, 75, 18);

  // Chosen once: the text does not follow the link coming or going.
  if (comm_disp == 8) {
    gotoxy(42, 7);
    cprintf("%s", "Cannot edit load size list,");
    gotoxy(42, 8);
    cprintf("%s", "because the list is stored in the");
    gotoxy(42, 9);
    cprintf("%s", "TAV unit, and there is no");
    gotoxy(42, 10);
    cprintf("%s", "communication with the TAV unit");
    gotoxy(42, 11);
    cprintf("%s", "at present.");
  } else {
    gotoxy(41, 5);
    cprintf("%s", "Press [M], [A] or [ESC] as follows:");
    gotoxy(42, 7);
    say(YELLOW, "M");
    say(WHITE, " to edit \"watts\" list ");
    say(YELLOW, "Manually");
    say(WHITE, ",");
    gotoxy(42, 8);
    say(YELLOW, "A");
    say(WHITE, " for ");
    say(YELLOW, "Automatic");
    say(WHITE, " watts list setup.");
    gotoxy(42, 9);
    cprintf("%s", "(Be sure loads in list can be put");
    gotoxy(42, 10);
    cprintf("%s", "ON by TAV, I.E. run lots of hot");
    gotoxy(42, 11);
    cprintf("%s", "water so water heater will go on.");
    gotoxy(42, 12);
    cprintf("%s", "TAV will try to measure wattages.");
    gotoxy(42, 13);
    cprintf("%s", "Load lamps will show test action.");
    gotoxy(42, 14);
    cprintf("%s", "TAV ignores this request unless");
    gotoxy(42, 15);
    cprintf("%s", "it has plant firmly locked-on.)");
  }
  gotoxy(42, 17);
  say(WHITE, "Press ");
  say(YELLOW, "[ESC]");
  say(WHITE, " to cancel this menu.");

  do {
    number = Serial_Read_n_Bytes(comm, StatBuff, 8, 'g');
    TAV_Status(comm, StatBuff, number);
    key = keypress();
    if ((key == 'M' || key == 'm') && comm_disp != 8) {
      comm_disp = 4;
      retval = 1;
      key = ESC;
    } else if ((key == 'A' || key == 'a') && comm_disp != 8) {
      Serial_Send_2_Bytes(comm, 'L', 'S');
      seconds = time(nullptr);
      comm_disp = 10;
      key = ESC;
    }
  } while (key != ESC);

  textcolor(YELLOW);
  textbackground(BLUE);
  swap_box(0);
  TAV_Sizelist(comm);
  mgmt_disp = 1;
  fullupdate = 1;
  return retval;
}

// The editor's rows are loads 1 to the count. A count that is not 7 or 15
// comes from a reading that failed; then only the seven loads every
// controller has are offered, so no write goes to a load it may lack.
static int edit_loads() { return no_of_loads == 7 || no_of_loads == 15 ? no_of_loads : 7; }

static void highlight() {
  textcolor(LIGHTRED);
  textbackground(RED);
}

static void panel_colours() {
  textcolor(YELLOW);
  textbackground(BLUE);
}

int watts_edit(COMMTABLE* comm) {
  int y = 0;
  // Something was typed on the row. One that was not keeps its size: the
  // field reads four of the five digits of a size from 10000 W on.
  int typed = 0;
  int px;
  int row;
  int key;
  int number;

  panel_colours();
  gotoxy(39, 3);
  cprintf("%s", "Edit watts (TAV may adjust your typing)");
  gotoxy(73, 5);
  highlight();
  Print_Watts(y);
  gotoxy(73, 5);
  _setcursortype(pc::_NORMALCURSOR);

  for (;;) {
    px = wherex();
    row = wherey();
    textbackground(BLACK);
    number = Serial_Read_n_Bytes(comm, StatBuff, 8, 'g');
    TAV_Status(comm, StatBuff, number);
    highlight();
    gotoxy(px, row);

    key = keypress();
    if (comm_disp == 8) key = ESC;

    switch (key) {
      case 0x08:
        if (px > 73) {
          typed = 1;
          gotoxy(px - 1, row);
          cprintf("%s", " ");
          gotoxy(px - 1, row);
        }
        break;

      case ESC:
        _setcursortype(pc::_NOCURSOR);
        gotoxy(73, row);
        panel_colours();
        if (comm_disp == 8) {
          // Lost link: what was typed is dropped. The poll that found it
          // blanked the lamps; the next good report must draw them all
          // even if it is not the one that ends code 8.
          Print_Watts(y);
          fullupdate = 1;
        } else {
          if (typed) WattBuff[y] = int16_t(four_from_scrn());
          Send_Watts(comm, y);
        }
        panel_colours();
        gotoxy(39, 3);
        cprintf("%s", "Managed Loads: Names and Sizes in Watts ");
        comm_disp = 1;
        return 0;

      case 0x0D:
      case 0x148:
      case 0x150: {
        const int col = key == 0x0D ? 73 : px;
        const int n = edit_loads();
        _setcursortype(pc::_NOCURSOR);
        gotoxy(73, row);
        if (typed) WattBuff[y] = int16_t(four_from_scrn());
        typed = 0;
        panel_colours();
        Send_Watts(comm, y);
        gotoxy(col, row);

        if (key == 0x148) {
          if (row > 5) {
            y--;
            row--;
          } else {
            y = n - 1;
            row = 5 + y;
          }
        } else if (row < n + 4) {
          y++;
          row++;
        } else {
          y = 0;
          row = 5;
        }
        gotoxy(73, row);
        highlight();
        Print_Watts(y);
        gotoxy(col, row);
        _setcursortype(pc::_NORMALCURSOR);
        break;
      }

      case 0x147:
        gotoxy(73, row);
        break;
      case 0x14B:
        if (px > 73) gotoxy(px - 1, row);
        break;
      case 0x14D:
        if (px < 76) gotoxy(px + 1, row);
        break;
      case 0x14F:
        gotoxy(76, row);
        break;

      default:
        if (((key >= '0' && key <= '9') || key == ' ') && px < 77) {
          typed = 1;
          cprintf("%c", key);
        }
        break;
    }
  }
}

int four_from_scrn() {
  const int x = wherex();
  const int yy = wherey();
  char* next;
  for (int i = 0; i < 4; i++) {
    txt[i] = char(readscrn());
    gotoxy(x + i + 1, yy);
  }
  gotoxy(x, yy);
  return int(strtoul(txt, &next, 10));
}

void Send_Watts(COMMTABLE* comm, int y) {
  // Without the configuration there is no unit to convert to: nothing is
  // sent, and the list read back shows what the controller holds.
  if (step > 0.0f) {
    const double units = float(WattBuff[y]) / step * overhead + 0.5;
    // One byte: a size beyond it is sent as the largest the byte holds.
    const int load_val = units >= 255.0 ? 255 : units < 0.0 ? 0 : int(units);
    port_putc('V', comm);
    port_putc(uint8_t(y + 1), comm);
    port_putc(uint8_t(load_val), comm);
  }
  TAV_Sizelist(comm);
}

}  // namespace tav
