// The activity line: two rows of 34 columns at the bottom left saying what
// the program is doing with the controller.
#include "app/TAVC2_00.h"

namespace tav {

void Display_Comm_Stat(int comm_disp) {
  gotoxy(1, 24);
  textcolor(WHITE);
  switch (comm_disp) {
    case 1:
      textbackground(GREEN);
      cprintf("%s", " Sending status report requests.  \n\r");
      cprintf("%s", " Receiving & displaying data...   ");
      break;
    case 2:
      textbackground(CYAN);
      cprintf("%s", " Sending requests for message and \n\r");
      cprintf("%s", " status reports. Receiving both...");
      break;
    case 4:
      textbackground(LIGHTGRAY);
      cprintf("%s", " Reprogramming load sizes in TAV. \n\r");
      cprintf("%s", " Displaying actual TAV memory...  ");
      break;
    case 5:
      textbackground(BLUE);
      cprintf("%s", " Reducing water. When this message\n\r");
      cprintf("%s", " disappears, output = user load...");
      break;
    case 6:
      textbackground(LIGHTGRAY);
      cprintf("%s", " Requesting increased water force \n\r");
      cprintf("%s", " if phase OK (uses \"ADJ KW\" mode).");
      break;
    case 7:
      textbackground(BROWN);
      cprintf("%s", " Edit the names of your managed   \n\r");
      cprintf("%s", " loads. [ESC] to exit and save... ");
      break;
    case 8:
      textbackground(RED);
      textcolor(WHITE + BLINK);
      cprintf("%s", " Communications are down.         \n\r");
      cprintf("%s", " Not receiving any data...        ");
      break;
    case 9:
      textbackground(LIGHTGRAY);
      cprintf("%s", " Requesting reduced water force.  \n\r");
      cprintf("%s", " Will be ignored if no excess...  ");
      break;
    case 10:
      textbackground(MAGENTA);
      cprintf("%s", " Requesting load setup. Watch lamp\n\r");
      cprintf("%s", " action after this message gone...");
      break;
    default:
      break;
  }
  textcolor(YELLOW);
  textbackground(BLACK);
}

}  // namespace tav
