// Start-up, command line and the main loop.
#include <cstdio>
#include <cstring>

#include "app/TAVC2_00.h"
#include "ui/BOXES.h"

namespace tav {

long seconds = 0;
int comm_disp = 1;
int resume_disp = 1;
int old_comm_disp = -1;
int fullupdate = 1;
int mgmt_disp = 1;

void usage() {
  printf("\nTAVMON - Personal Computer Interface to the TAV small Hydro Controller\n\n");
  printf("Usage: TAVMON [2|?]\n\n");
  printf("This program is designed to send information to, and receive and display\n");
  printf("information from, any Halvane TAV small hydroelectric system\n");
  printf("controller. It communicates with the TAV through either serial port 1 or\n");
  printf("serial port 2 on the PC.\n\n");
  printf("  -To communicate via serial port 1, start the program by typing TAVMON\n");
  printf("  -To communicate via serial port 2, start the program by typing TAVMON 2\n");
  printf("   or TAVMON COM2 or anything else with a 2 somewhere in the second word.\n\n");
  printf("Examples:\n");
  printf("   TAVMON PORT2 will set to port 2.\n");
  printf("   TAVMON PORT 2 will set to port 1 because there's no 2 in the SECOND word.\n");
  printf("   TAVMON 95677 will set to port 1.\n");
  printf("   TAVMON 65498254 will set to port 2.\n");
  printf("   TAVMON HAPPYBIRTHDAY2 YOU will set to port 2.\n");
  printf("   TAVMON ? displays this message and exits.\n");
  printf("   TAVMON WHAT??? displays this message and exits.\n");
  fflush(stdout);
}

int main(int argc, char** argv) {
  COMMTABLE* comm;
  int Command;
  int number;

  comms = 1;
  textmode(pc::C80);
  clrscr();
  _setcursortype(pc::_NOCURSOR);

  // Only the first word counts: a '2' anywhere picks COM2, a '?' anywhere
  // shows the usage instead.
  if (argc > 1) {
    if (strchr(argv[1], '2') != nullptr) comms = 2;
    if (strchr(argv[1], '?') != nullptr) {
      usage();
      _setcursortype(pc::_NORMALCURSOR);
      exit(0);
    }
  }
  comm = &port[comms - 1];

  init_a2d();
  printmain();
  load_lbls();
  show_lbls();
  TAV_Sizelist(comm);
  fullupdate = 1;

  for (;;) {
    port_rflush(comm);
    number = Serial_Read_n_Bytes(comm, StatBuff, 8, 'g');
    TAV_Status(comm, StatBuff, number);

    // Water-request and load-setup messages stand for more than 3 seconds.
    if (time(nullptr) > seconds + 3 && (comm_disp == 6 || comm_disp == 9 || comm_disp == 10))
      comm_disp = 1;

    Command = keypress();

    // The controller commands need a live link; with code 8 the key is dropped.
    if (comm_disp != 8) {
      if (Command == 'B' || Command == 'b') {
        comm_disp = 9;
        seconds = time(nullptr);
        Serial_Send_2_Bytes(comm, 'T', 'B');
      } else if (Command == 'U' || Command == 'u') {
        comm_disp = 6;
        seconds = time(nullptr);
        Serial_Send_2_Bytes(comm, 'T', 'U');
      } else if (Command == 'M' || Command == 'm') {
        comm_disp = 2;
        textbackground(BLUE);
        TAV_Message(comm);
        textbackground(BLACK);
      }
    }

    if (Command == 'C' || Command == 'c') {
      textbackground(BLUE);
      tech_edit(comm, StatBuff);
      textbackground(BLACK);
      if (comm_disp != 10) comm_disp = 1;
    }

    if (Command == 'S' || Command == 's') {
      textbackground(BLUE);
      if (watts_ask(comm) == 1) watts_edit(comm);
      textbackground(BLACK);
      if (comm_disp != 10) comm_disp = 1;
    }

    if (Command == ESC) break;
  }

  close_a2d();
  _setcursortype(pc::_NORMALCURSOR);
  clrscr();
  return 0;
}

void reset_program_state() {
  comms = 1;
  seconds = 0;
  comm_disp = 1;
  resume_disp = 1;
  old_comm_disp = -1;
  fullupdate = 1;
  mgmt_disp = 1;
  memset(StatBuff, 0, sizeof StatBuff);
  memset(CfigBuff, 0, sizeof CfigBuff);
  memset(MgmtBuff, 0, sizeof MgmtBuff);
  memset(WattBuff, 0, sizeof WattBuff);
  no_of_loads = 0;
  step = 0.0f;
  overhead = 1.6755f;
  addkw = 0.0f;
  avgcount = 0;
  memset(BoxBuff, 0, sizeof BoxBuff);

  for (COMMTABLE& p : port) p = COMMTABLE{};
  memset(RXBUFF, 0, sizeof RXBUFF);
  for (volatile int16_t& t : ticks) t = 0;
  handler[0] = handler[1] = nullptr;
  a2d_open = false;
}

}  // namespace tav
