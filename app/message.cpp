// The controller's information message: read one character per 'm' into a
// box over the load panel, with a status poll after each, then the firmware
// identification taken from its first ten digits and, when there is room,
// the configuration.
#include "app/TAVC2_00.h"
#include "ui/BOXES.h"

namespace tav {

// One status exchange from inside the box: the decode draws on black, the
// box goes on where it was.
static void message_poll(COMMTABLE* comm) {
  const int px = wherex();
  const int py = wherey();
  textbackground(BLACK);
  const int number = Serial_Read_n_Bytes(comm, StatBuff, 8, 'g');
  TAV_Status(comm, StatBuff, number);
  textcolor(YELLOW);
  textbackground(BLUE);
  gotoxy(px, py);
}

void TAV_Message(COMMTABLE* comm) {
  unsigned char serial[10];
  int bufptr;
  unsigned char Message;
  int x;
  int cfigval;
  int row;

  // A digit the message did not bring shows as '-', not as what an earlier
  // reading left.
  for (bufptr = 0; bufptr < 10; bufptr++) serial[bufptr] = '-';
  bufptr = 0;
  mgmt_disp = 0;  // the decode must not draw load lamps over the box
  swap_box(1);

  textcolor(YELLOW);
  textbackground(BLUE);
  gotoxy(39, 3);
  cprintf("%s", "Information message from the controller ");
  for (row = 5; row <= 19; row++) {
    gotoxy(39, row);
    cprintf("%s", "                                       ");
  }
  gotoxy(40, 4);
  x = 4;

  while (x < 20) {
    if (keypress() == ESC) {
      swap_box(0);
      mgmt_disp = 1;
      fullupdate = 1;
      comm_disp = 1;
      // Rewind, so that the next reading starts at the first character.
      port_putc('z', comm);
      port_getc(&Message, comm);
      return;
    }

    port_putc('m', comm);
    if (port_getc(&Message, comm) == 1) {
      if (Message == 0 || Message == 3) break;
      // Text beyond column 77 is dropped. A carriage return goes back to
      // the box's margin and a backspace stops there: the screen's own
      // column 1 is the status lamps'.
      if (Message == '\r')
        gotoxy(40, wherey());
      else if (Message < 0x80 && wherex() < 78 && (Message != '\b' || wherex() > 40))
        cprintf("%c", Message);
      if (Message >= '0' && Message <= '9' && bufptr < 10) serial[bufptr++] = Message;
      if (Message >= 0x80) {
        x++;
        gotoxy(49, wherey() + 1);
      } else if (Message == '\n') {
        x++;
        // A line feed past the margin was not written: the next line still
        // goes one row down, not over the line it ends.
        gotoxy(40, wherex() >= 78 ? wherey() + 1 : wherey());
      }
    }
    message_poll(comm);
  }

  // The fields stay inside the box: after a message that filled it they
  // take its last rows.
  row = wherey() + 2;
  if (row > 16) {
    row = 16;
    for (int r = 16; r <= 19; r++) {
      gotoxy(39, r);
      cprintf("%s", "                                       ");
    }
  }
  gotoxy(42, row);
  cprintf("%s", "Firmware version number     ");
  cprintf("%c.%c%c", serial[0], serial[1], serial[2]);
  gotoxy(42, row + 1);
  cprintf("%s", "Firmware date         ");
  cprintf("%c%c/%c%c/%s%c", serial[4], serial[5], serial[6], serial[7], serial[3] > '7' ? "199" : "200",
          serial[3]);
  gotoxy(42, row + 2);
  cprintf("%s", "Circuit board marking          ");
  if (serial[8] != '0') {
    gotoxy(wherex() - 1, wherey());
    cprintf("%c", serial[8]);
  }
  cprintf("%c", serial[9]);

  if (wherey() < 12 && find_cfig(comm, -1) != '?') {
    static const char* const label[7] = {
        CP437("Freq. finetune, µsec/cycle"), "Water increases if watts <", "Water decreases if watts >",
        "Total ballast load, watts",        "Water control pulse, sec.",  "Res.time const.hh/mm/ss",
        "Dumps managed load if",
    };
    for (cfigval = 0; cfigval < 7; cfigval++) {
      gotoxy(42, 11 + cfigval);
      cprintf("%s", label[cfigval]);
    }
    for (cfigval = 0; cfigval < 7; cfigval++) show_cfig(cfigval, 11, YELLOW, BLUE);
  }

  comm_disp = 1;
  textcolor(YELLOW);
  textbackground(BLUE);
  gotoxy(40, 19);
  cprintf("%s", "Press any key...");
  textbackground(BLACK);

  // Holding Shift, Ctrl or Alt alone ends the wait too.
  while (keypress() == 0 && (getshift() & 0x0F) == 0) {
    const int number = Serial_Read_n_Bytes(comm, StatBuff, 8, 'g');
    TAV_Status(comm, StatBuff, number);
  }

  textcolor(YELLOW);
  textbackground(BLUE);
  swap_box(0);
  mgmt_disp = 1;
  fullupdate = 1;
}

}  // namespace tav
