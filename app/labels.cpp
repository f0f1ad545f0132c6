// Load names: the image MgmtBuff, its file MGMTLABL.DAT and the editor.
#include <cerrno>
#include <cstdio>

#include "app/TAVC2_00.h"

namespace tav {

unsigned char MgmtBuff[15][34];

static const char LABELFILE[] = "MGMTLABL.DAT";
// The file in use: LABELFILE, or the one case variant of it in the folder.
static char labelfile[256] = "MGMTLABL.DAT";
static int disk_err;  // why the last disk_save failed
// A failure the panel's title row shows until a save succeeds.
static const char* lbl_fault;
static int lbl_fault_err;

static const char TITLE[] = "Managed Loads: Names and Sizes in Watts";

// A record from byte `from` as screen characters, up to its NUL and never
// past byte 32. Bytes from a damaged file are characters, not controls.
static void put_rec(const unsigned char* rec, int from) {
  for (int k = from; k <= 32 && rec[k] != 0; k++) putcell(rec[k]);
}

static void plain() {
  textcolor(YELLOW);
  textbackground(BLUE);
}

static void highlight() {
  textcolor(LIGHTRED);
  textbackground(RED);
}

// The title, or in its place the failure not yet put right. Leaves yellow on blue.
static void lbl_title(const char* title) {
  gotoxy(39, 3);
  if (lbl_fault != nullptr) {
    char line[80];
    snprintf(line, sizeof line, "%s%s", lbl_fault, pc::file_error(lbl_fault_err));
    textcolor(WHITE);
    textbackground(RED);
    cprintf("%-40.40s", line);
  } else {
    plain();
    cprintf("%s", title);
  }
  plain();
}

static void fault(const char* what, int err) {
  lbl_fault = what;
  lbl_fault_err = err;
}

// Fills MgmtBuff from the file. Only a missing file is made, from the rows
// the template shows (number, three blanks, 28 underscores), and read back;
// one that is there but cannot be used is left alone and the defaults shown.
int load_lbls() {
  int err = 0;
  lbl_fault = nullptr;
  snprintf(labelfile, sizeof labelfile, "%s", LABELFILE);
  FILE* fp = fopen_file(labelfile, &err);
  // Copied from a DOS disk, the name may come in lower case.
  if (fp == nullptr && err == ENOENT && find_nocase(LABELFILE, labelfile, sizeof labelfile))
    fp = fopen_file(labelfile, &err);
  if (fp == nullptr) {
    for (int row = 5; row <= 19; row++)
      for (int col = 39; col <= 71; col++) {
        gotoxy(col, row);
        MgmtBuff[row - 5][col - 39] = readscrn();
      }
    if (err != ENOENT) {
      fault("Names not read: ", err);
      return -1;
    }
    if (disk_save(labelfile, MgmtBuff, 34, 15) != 0) {
      fault("Names not saved: ", disk_err);
      return -1;
    }
    fp = fopen_file(labelfile, &err);
    if (fp == nullptr) {
      fault("Names not read: ", err);
      return -1;
    }
  }
  fread(MgmtBuff, 34, 15, fp);
  fclose(fp);
  return 0;
}

void show_lbls() {
  lbl_title(TITLE);
  for (int i = 0; i < 15; i++) {
    gotoxy(39, 5 + i);
    put_rec(MgmtBuff[i], 0);
  }
  plant_loads(no_of_loads, WattBuff, MgmtBuff[0], sizeof MgmtBuff[0]);
}

// The whole image or nothing: the old file stays until the new one is on disk.
int disk_save(const char* filename, const void* Buff, int size, int n) {
  disk_err = pc::replace_file(filename, Buff, size_t(size) * size_t(n));
  return disk_err == 0 ? 0 : -1;
}

// The name typed on the row goes back into its record, then is shown again
// (in yellow on blue unless `keep` keeps the colours in force).
static void commit_row(int rec, int row, bool keep) {
  for (int col = 44; col <= 71; col++) {
    gotoxy(col, row);
    MgmtBuff[rec][col - 39] = readscrn();
  }
  gotoxy(44, row);
  if (!keep) plain();
  put_rec(MgmtBuff[rec], 5);
}

// The names edited in place: the screen is the edit buffer, read back into
// MgmtBuff as the cursor leaves a row. ESC saves and ends.
int label_edit(COMMTABLE* comm) {
  int rec = 0, row = 5;
  int key, x, number;

  plain();
  gotoxy(39, 3);
  cprintf("%s", "Edit labels. Press [ESC] to save on disk");
  highlight();
  gotoxy(44, row);
  put_rec(MgmtBuff[rec], 5);
  gotoxy(44, row);
  _setcursortype(pc::_NORMALCURSOR);

  do {
    x = wherex();
    textbackground(BLACK);
    number = Serial_Read_n_Bytes(comm, StatBuff, 8, 'g');
    TAV_Status(comm, StatBuff, number);
    highlight();
    gotoxy(x, row);
    key = keypress();

    switch (key) {
      case 8:
        if (x > 44) {
          gotoxy(x - 1, row);
          cprintf("%s", "_");
          gotoxy(x - 1, row);
        }
        break;
      case 13:
      case 0x148:
      case 0x150:
        commit_row(rec, row, false);
        if (key == 0x148) {
          if (row > 5) {
            rec--;
            row--;
          } else {
            rec = 14;
            row = 19;
          }
        } else if (row < 19) {
          rec++;
          row++;
        } else {
          rec = 0;
          row = 5;
        }
        highlight();
        gotoxy(44, row);
        put_rec(MgmtBuff[rec], 5);
        gotoxy(key == 13 ? 44 : x, row);
        break;
      case ESC:
        commit_row(rec, row, true);
        gotoxy(44, row);
        if (disk_save(labelfile, MgmtBuff, 34, 15) == 0)
          lbl_fault = nullptr;
        else
          fault("Names not saved: ", disk_err);
        break;
      case 0x147:
        gotoxy(44, row);
        break;
      case 0x14B:
        if (x > 44) gotoxy(x - 1, row);
        break;
      case 0x14D:
        if (x < 71) gotoxy(x + 1, row);
        break;
      case 0x14F:
        gotoxy(71, row);
        break;
      default:
        if (key >= 0x20 && key <= 0xFF && x < 72) putcell(uint8_t(key));
        break;
    }
  } while (key != ESC);

  _setcursortype(pc::_NOCURSOR);
  plain();
  gotoxy(44, row);
  put_rec(MgmtBuff[rec], 5);
  lbl_title("Managed Loads: Names and Sizes in Watts ");
  // The panel's record keeps up with the names now shown.
  plant_loads(no_of_loads, WattBuff, MgmtBuff[0], sizeof MgmtBuff[0]);
  return 0;
}

}  // namespace tav
