// The status report poll: validity, the kW average, loss and return of
// communications, and the order in which one report drives the screen.
#include <cstring>

#include "app/TAVC2_00.h"

namespace tav {

unsigned char StatBuff[32];
float addkw = 0.0f;
int avgcount = 0;

void TAV_Status(COMMTABLE* comm, unsigned char* StatBuff, int number) {
  int k;

  if (number > 0) {
    // Ballast power: bits 7-3 of Port B times the watt step.
    avgcount++;
    const uint16_t product = uint16_t((StatBuff[1] & 0xF8) * CfigBuff[3]);
    const float kw = float(product) / 1000.0f;
    addkw += kw;
    if (avgcount > 24) {
      const float avgkw = addkw / float(avgcount);
      addkw = 0.0f;
      gotoxy(5, 19);
      textcolor(LIGHTCYAN);
      textbackground(BLUE);
      cprintf("%4.1f", double(avgkw));
      plant_kw(avgkw);
      avgcount = 0;
    }

    // Communications back: resume the saved code and redraw everything.
    if (comm_disp == 8) {
      comm_disp = resume_disp;
      fullupdate = 1;
      textbackground(BLUE);
      if (mgmt_disp) {
        textcolor(YELLOW);
        TAV_Sizelist(comm);
      }
    }

    for (k = 0; k < 8; k++) {
      ScrnLamps(StatBuff[k], StatBuff[k + 8], number - k, k + 1);
      Display_As_Binary(StatBuff[k], StatBuff[k + 8], number - k, k < 4 ? 44 : 67, 22 + k % 4);
    }
  }

  // Communications lost. A water message is not worth resuming.
  if (number != 8 && comm_disp != 8) {
    if (comm_disp == 9 || comm_disp == 6 || comm_disp == 5) comm_disp = 1;
    old_comm_disp = comm_disp;
    resume_disp = comm_disp;
    comm_disp = 8;
    hide_lamps(BLUE);
    textcolor(YELLOW);
    textbackground(BLACK);
  }

  memcpy(StatBuff + 8, StatBuff, 8);

  if (number == 8) fullupdate = 0;
  // While a less-water request shows, the throttle bits are looked at every poll.
  if (comm_disp == 9) fullupdate = 1;

  if (comm_disp != old_comm_disp) Display_Comm_Stat(comm_disp);
  old_comm_disp = comm_disp;

  plant_status(StatBuff, number, comm_disp);
}

}  // namespace tav
