// The technical configuration editor: the controller's seven settings in a
// box over the load panel, picked with Up and Down and changed one step at
// a time with Left and Right, every step written to the controller at once.
#include "app/TAVC2_00.h"
#include "ui/BOXES.h"

namespace tav {

namespace {

constexpr int KEY_UP = 0x148;
constexpr int KEY_DOWN = 0x150;
constexpr int KEY_LEFT = 0x14B;
constexpr int KEY_RIGHT = 0x14D;

// Write address of each setting; setting 5's low byte goes to 21.
constexpr unsigned char kAddr[7] = {0, 16, 17, 18, 19, 20, 22};

void status_poll(COMMTABLE* comm, unsigned char* StatBuff) {
  const int number = Serial_Read_n_Bytes(comm, StatBuff, 8, 'g');
  TAV_Status(comm, StatBuff, number);
}

void draw_box() {
  textcolor(BLUE);
  ShadowBox(39, 4, 76, 19, CYAN, DARKGRAY);
  textcolor(YELLOW);
  Frame(40, 5, 75, 18);
}

void put(int x, int y, const char* s) {
  gotoxy(x, y);
  cprintf("%s", s);
}

// Waits in the refusal box for ESC (0) or for the controller to answer (1).
int refuse(COMMTABLE* comm, unsigned char* StatBuff) {
  textcolor(YELLOW);
  textbackground(CYAN);
  put(42, 8, "Cannot configure the controller.");
  put(42, 9, "There is no communication to it");
  put(42, 10, "at present.");
  put(42, 12, "Press [ESC] to remove this box.");
  for (;;) {
    if (keypress() == ESC) return 0;
    status_poll(comm, StatBuff);
    if (comm_disp != 8) return 1;
  }
}

void write_cfig(COMMTABLE* comm, unsigned char addr, unsigned char value) {
  port_putc('V', comm);
  port_putc(addr, comm);
  port_putc(value, comm);
}

// One step of setting y, then its write (also when the step met a limit).
void cfig_step(COMMTABLE* comm, int y, bool right) {
  unsigned char* b = &CfigBuff[y == 6 ? 7 : y];
  switch (y) {
    case 5: {
      uint16_t r = uint16_t(256 * CfigBuff[5] + CfigBuff[6]);
      if (right ? r < 65535 : r > 0) r = uint16_t(right ? r + 1 : r - 1);
      CfigBuff[5] = uint8_t(r >> 8);
      CfigBuff[6] = uint8_t(r & 0xFF);
      write_cfig(comm, 20, CfigBuff[5]);
      delay(40);  // the controller takes the two halves apart
      write_cfig(comm, 21, CfigBuff[6]);
      return;
    }
    case 6:  // 0, then 130 (the LO lamp), then the frequencies 131-135
      if (right) {
        if (*b < 131)
          *b = 0;
        else
          --*b;
      } else {
        if (*b < 129) *b = 129;
        if (*b < 135) ++*b;
      }
      break;
    default:
      if (right ? *b < 255 : *b > 0) *b = uint8_t(right ? *b + 1 : *b - 1);
      break;
  }
  write_cfig(comm, kAddr[y], *b);
}

}  // namespace

void cfig_set(COMMTABLE* comm) {
  int y = 0;
  int key = 0;
  show_cfig(y, 9, LIGHTRED, RED);
  while (key != ESC) {
    const int x = wherex(), row = wherey();
    textbackground(BLACK);
    status_poll(comm, StatBuff);
    textcolor(LIGHTRED);
    textbackground(RED);
    gotoxy(x, row);
    key = keypress();
    if (comm_disp == 8) key = ESC;  // the controller went silent
    switch (key) {
      case KEY_UP:
      case KEY_DOWN:
        show_cfig(y, 9, YELLOW, CYAN);
        if (key == KEY_UP)
          y = y == 0 ? 6 : y - 1;
        else
          y = y == 6 ? 0 : y + 1;
        show_cfig(y, 9, LIGHTRED, RED);
        break;
      case KEY_LEFT:
      case KEY_RIGHT:
        cfig_step(comm, y, key == KEY_RIGHT);
        show_cfig(y, 9, LIGHTRED, RED);
        break;
      default:
        break;
    }
  }
}

void tech_edit(COMMTABLE* comm, unsigned char* StatBuff) {
  mgmt_disp = 0;
  swap_box(1);
  draw_box();

  if (comm_disp == 8) {
    if (!refuse(comm, StatBuff)) {
      textcolor(YELLOW);
      textbackground(BLUE);
      put(39, 3, "Managed Loads: Names and Sizes in Watts ");
      swap_box(0);
      TAV_Sizelist(comm);
      mgmt_disp = 1;
      fullupdate = 1;
      return;
    }
    draw_box();
  }

  textbackground(CYAN);
  textcolor(YELLOW);
  put(42, 16, "[ESC] when done. Record values on");
  put(42, 17, "paper for undoing future changes.");
  textcolor(WHITE);
  put(42, 5, "Technical Config (Use Caution!)");
  textcolor(YELLOW);
  put(42, 6, "Use up/down arrows to select,");
  put(42, 7, "left/right arrows to change.");
  put(42, 8, "May affect values in load list.");
  textcolor(WHITE);
  put(42, 9, CP437("Finetune freq, µsec/cycle"));
  put(42, 10, "Increase water if watts <");
  put(42, 11, "Decrease water if watts >");
  put(42, 12, "Total ballast load, watts");
  put(42, 13, "Water control pulse, sec.");
  put(42, 14, "Res.time const.hh:mm:ss");
  put(42, 15, "Dump managed loads if");

  if (find_cfig(comm, -1) != 0) {
    // Nothing to edit: only ESC, and no polling meanwhile.
    while (keypress() != ESC) {
    }
  } else {
    for (int n = 0; n <= 6; n++) show_cfig(n, 9, YELLOW, CYAN);
    cfig_set(comm);
  }

  textcolor(YELLOW);
  textbackground(BLUE);
  swap_box(0);
  TAV_Sizelist(comm);
  mgmt_disp = 1;
  comm_disp = 1;
  fullupdate = 1;
}

}  // namespace tav
