#pragma once
// TAVMON: the operator's console of the TAV small hydro controller.
// Globals shared by the application and its procedures.
#include <cstdint>

#include "comm/COMM.h"
#include "keyio/KEYIO1.h"
#include "pc/cp437.h"
#include "pc/plant.h"
#include "pc/platform.h"

namespace tav {

using pc::_setcursortype;
using pc::clrscr;
using pc::cprintf;
using pc::delay;
using pc::exit;
using pc::gotoxy;
using pc::plant_kw;
using pc::plant_loads;
using pc::plant_status;
using pc::textbackground;
using pc::textcolor;
using pc::textmode;
using pc::time;
using pc::wherex;
using pc::wherey;

// Text colours.
enum {
  BLACK, BLUE, GREEN, CYAN, RED, MAGENTA, BROWN, LIGHTGRAY,
  DARKGRAY, LIGHTBLUE, LIGHTGREEN, LIGHTCYAN, LIGHTRED, LIGHTMAGENTA, YELLOW, WHITE,
};
inline constexpr int BLINK = 128;

inline constexpr int ESC = 27;

// ---- program state
extern long seconds;        // clock when the last timed request was sent
extern int comm_disp;       // activity code on show (8: communications down)
extern int resume_disp;     // code to go back to when communications return
extern int old_comm_disp;   // code last drawn
extern int fullupdate;      // redraw every lamp at the next report
extern int mgmt_disp;       // the load panel is visible

extern unsigned char StatBuff[32];    // [0-7] latest report, [8-15] the one before
extern unsigned char CfigBuff[32];    // [0-7] configuration record as last read
extern unsigned char MgmtBuff[15][34];  // load names, the image of MGMTLABL.DAT
extern int16_t WattBuff[15];          // load sizes in watts
extern int16_t no_of_loads;           // 7 or 15 after a good reading
extern float step;                    // watts per count: configuration byte 3
extern float overhead;                // load-size scale from configuration byte 7

// Kept by TAV_Status between calls.
extern float addkw;   // running sum of kW samples
extern int avgcount;  // samples in addkw

// Puts every global back to its start value (a fresh run in the same process).
void reset_program_state();

// ---- program shell
int main(int argc, char** argv);
void usage();  // the usage text, on standard output
void Display_Comm_Stat(int comm_disp);

// ---- controller link
int Serial_Read_n_Bytes(COMMTABLE* comm, unsigned char* Buffer, int n, unsigned char trigger);
unsigned char Serial_Askfor_1_Byte(COMMTABLE* comm, unsigned char byte1);
void Serial_Send_2_Bytes(COMMTABLE* comm, unsigned char byte1, unsigned char byte2);
void TAV_Status(COMMTABLE* comm, unsigned char* StatBuff, int number);
void TAV_Message(COMMTABLE* comm);  // key M: the information message box

// ---- status screen
int printmain();
void ScrnLamps(unsigned char newval, unsigned char oldval, int valid, int Count);
void Display_As_Binary(unsigned char newval, unsigned char oldval, int valid, int px, int py);
void hide_lamps(int erase);

// ---- managed loads
int load_lbls();
void show_lbls();
int disk_save(const char* filename, const void* Buff, int size, int n);
int TAV_Sizelist(COMMTABLE* comm);
void Print_Watts(int y);
int watts_ask(COMMTABLE* comm);   // 1: manual editing chosen
int watts_edit(COMMTABLE* comm);
int four_from_scrn();
void Send_Watts(COMMTABLE* comm, int y);

// ---- technical configuration
signed char find_cfig(COMMTABLE* comm, int hide);
void show_cfig(int n, int vo, int c, int b);
void tech_edit(COMMTABLE* comm, unsigned char* StatBuff);
void cfig_set(COMMTABLE* comm);

}  // namespace tav
