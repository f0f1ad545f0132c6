// The load size list: read from the controller, converted to watts, shown
// at the right end of each load row.
#include "app/TAVC2_00.h"

namespace tav {

int16_t WattBuff[15];
int16_t no_of_loads = 0;
float step = 0.0f;
float overhead = 1.6755f;

// The largest size that fits WattBuff and is still a multiple of 10 W.
static const long WATTS_MAX = 32760;

// Nearest multiple of 10 W, halves up.
static int16_t to_watts(float watts) {
  const long tens = long(int16_t(watts / 10.0 + 0.5));
  const long w = 10 * tens;
  // Large steps with a small overhead reach ~74 kW; a wrapped negative
  // would show as no load at all.
  return int16_t(w > WATTS_MAX ? WATTS_MAX : w);
}

int TAV_Sizelist(COMMTABLE* comm) {
  int i;
  int tries;
  unsigned char answer;
  unsigned char trip;
  unsigned char raw;
  float watts;

  no_of_loads = -1;
  find_cfig(comm, 0);
  step = float(CfigBuff[3]);
  trip = CfigBuff[7];
  if (trip < 130)
    overhead = 1.6755f;
  else if (trip == 130)
    overhead = 1.35f;
  else
    overhead = 0.88f;

  // 'X' answers the count (7 or 15) first; anything else is skipped.
  for (tries = 0;;) {
    answer = Serial_Askfor_1_Byte(comm, 'X');
    if (answer == 0xFF) {
      // No answer: no count, even after unsuitable ones.
      no_of_loads = -1;
      plant_loads(-1, WattBuff, MgmtBuff[0], sizeof MgmtBuff[0]);
      return 0;
    }
    no_of_loads = answer;
    if (no_of_loads == 7 || no_of_loads == 15) break;
    if (++tries >= 15) {
      plant_loads(-1, WattBuff, MgmtBuff[0], sizeof MgmtBuff[0]);
      return 0;
    }
  }

  for (i = 0; i < no_of_loads; i++) {
    raw = Serial_Askfor_1_Byte(comm, 'X');
    watts = float(raw) * step / overhead;
    WattBuff[i] = to_watts(watts);
    gotoxy(73, 5 + i);
    Print_Watts(i);
  }
  plant_loads(no_of_loads, WattBuff, MgmtBuff[0], sizeof MgmtBuff[0]);
  return 1;
}

void Print_Watts(int y) {
  // The field is five characters wide: from 10 000 W on the digits stand
  // alone, or the W would land on the panel's edge.
  if (WattBuff[y] >= 10000)
    cprintf("%5d", WattBuff[y]);
  else if (WattBuff[y] > 0)
    cprintf("%4dW", WattBuff[y]);
  else
    cprintf("%s", "     ");
}

}  // namespace tav
