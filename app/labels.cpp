// Load names: the image MgmtBuff and its file MGMTLABL.DAT.
#include <cstdio>

#include "app/TAVC2_00.h"

namespace tav {

unsigned char MgmtBuff[15][34];

static const char LABELFILE[] = "MGMTLABL.DAT";

// Fills MgmtBuff from the file; a missing file is made from the rows the
// template shows (number, three blanks, 28 underscores) and read back.
int load_lbls() {
  FILE* fp = fopen(LABELFILE, "r");
  if (fp == nullptr) {
    for (int row = 5; row <= 19; row++)
      for (int col = 39; col <= 71; col++) {
        gotoxy(col, row);
        MgmtBuff[row - 5][col - 39] = readscrn();
      }
    disk_save(LABELFILE, MgmtBuff, 34, 15);
    fp = fopen(LABELFILE, "r");
    if (fp == nullptr) return -1;
  }
  fread(MgmtBuff, 34, 15, fp);
  fclose(fp);
  return 0;
}

void show_lbls() {
  textcolor(YELLOW);
  textbackground(BLUE);
  gotoxy(39, 3);
  cprintf("%s", "Managed Loads: Names and Sizes in Watts");
  // A damaged file may lack the terminators: never past byte 32. Nor past
  // a control byte, which the program never writes into a record: a
  // carriage return or line feed would carry the name over the lamps.
  for (int i = 0; i < 15; i++) {
    int n = 0;
    while (n < 33 && MgmtBuff[i][n] >= 0x20) n++;
    gotoxy(39, 5 + i);
    cprintf("%.*s", n, reinterpret_cast<const char*>(MgmtBuff[i]));
  }
  plant_loads(no_of_loads, WattBuff, MgmtBuff[0], sizeof MgmtBuff[0]);
}

int disk_save(const char* filename, const void* Buff, int size, int n) {
  FILE* fp = fopen(filename, "w");
  if (fp == nullptr) return -1;
  fwrite(Buff, size_t(size), size_t(n), fp);
  fclose(fp);
  return 0;
}

}  // namespace tav
