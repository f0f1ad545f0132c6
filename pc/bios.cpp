// Software interrupts: the BIOS keyboard (0x16) and video (0x10) services
// the program uses; any other number runs whatever its vector holds.
#include "pc/machine.h"
#include "pc/platform.h"

namespace pc {

namespace {

uint8_t ah(const REGPACK* r) { return uint8_t(r->r_ax >> 8); }
void set_ax(REGPACK* r, uint8_t hi, uint8_t lo) { r->r_ax = uint16_t(hi << 8 | lo); }
void set_zf(REGPACK* r, bool on) { r->r_flags = uint16_t(on ? (r->r_flags | kZeroFlag) : (r->r_flags & ~kZeroFlag)); }

void keyboard_service(Machine& m, REGPACK* r) {
  switch (ah(r)) {
    case 0x00:
    case 0x10: {  // read a keystroke, waiting for one
      while (m.keyboard.empty()) m.halt();
      Keystroke k = m.keyboard.pop();
      set_ax(r, k.scan, k.ch);
      return;
    }
    case 0x01:
    case 0x11: {  // is a keystroke waiting? (it stays in the buffer)
      // Nothing but this test since the last one that found none: the
      // program only waits for a key, so the CPU waits for the next
      // interrupt (a key, a tick) instead of spinning.
      if (m.keyboard.empty() && m.entries() == m.idle_key_test + 1) m.halt();
      bool none = m.keyboard.empty();
      if (none) m.idle_key_test = m.entries();
      set_zf(r, none);
      if (!none) {
        Keystroke k = m.keyboard.front();
        set_ax(r, k.scan, k.ch);
      }
      return;
    }
    case 0x02:  // shift flags
      set_ax(r, ah(r), m.shift_source ? m.shift_source() : m.keyboard.shift_flags);
      return;
    default:
      return;
  }
}

void video_service(Machine& m, REGPACK* r) {
  Video& v = m.video;
  uint8_t page = uint8_t(r->r_bx >> 8);
  switch (ah(r)) {
    case 0x02:  // set cursor position: DH row, DL column, 0-based
      if (page == 0 && (r->r_dx >> 8) < kRows && (r->r_dx & 0xFF) < kCols) {
        v.cursor_y = r->r_dx >> 8;
        v.cursor_x = r->r_dx & 0xFF;
      }
      return;
    case 0x03:  // cursor position and shape
      r->r_dx = uint16_t(v.cursor_y << 8 | v.cursor_x);
      r->r_cx = v.cursor_shape == 0 ? 0x2000 : v.cursor_shape == 1 ? 0x0007 : 0x0607;
      return;
    case 0x08: {  // character and attribute at the cursor
      if (page != 0) {
        set_ax(r, 0x07, ' ');  // only page 0 is ever drawn
        return;
      }
      const Cell& c = v.cells[v.cursor_y][v.cursor_x];
      set_ax(r, c.attr(), c.ch);
      return;
    }
    case 0x0F:  // video mode: 3, 80 columns, page 0
      set_ax(r, kCols, 3);
      r->r_bx = uint16_t(r->r_bx & 0x00FF);
      return;
    default:
      return;
  }
}

}  // namespace

void intr(int intno, REGPACK* regs) {
  Machine& m = machine();
  m.poll();
  switch (intno) {
    case 0x16:
      keyboard_service(m, regs);
      break;
    case 0x10:
      video_service(m, regs);
      break;
    default:
      m.call_vector(intno);
      break;
  }
}

}  // namespace pc
