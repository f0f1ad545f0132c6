/*
 * Wraps BIOS interrupts 0x16 and 0x10 in plain calls: a service number goes in through AH and the
 * answer comes back in the registers.
 */
#include "keyio/KEYIO1.h"

namespace tav {

int getkey() {
  REGPACK r;
  r.r_ax = 0x0000;
  intr(0x16, &r);
  const int al = r.r_ax & 0xFF;
  if (al != 0) return al;
  // Scan code 0x3B without a character gives 0x13B.
  return 0x100 + (r.r_ax >> 8);
}

int keypress() {
  REGPACK r;
  r.r_ax = 0x0100;
  intr(0x16, &r);
  if (r.r_flags & 0x40) return 0;  // zero flag: nothing waiting
  return getkey();
}

int getshift() {
  REGPACK r;
  r.r_ax = 0x0200;
  intr(0x16, &r);
  return r.r_ax & 0xFF;
}

uint8_t readscrn() {
  REGPACK r;
  r.r_ax = 0x0800;
  r.r_bx = 0x0000;  // display page 0
  intr(0x10, &r);
  return uint8_t(r.r_ax & 0xFF);
}

}  // namespace tav
