// The controller's configuration record: read it, show one setting in
// engineering units.
#include "app/TAVC2_00.h"

namespace tav {

unsigned char CfigBuff[32];

// 0 when all 8 bytes came, '?' otherwise. A non-zero `hide` shows the
// failure in the box area; 0 keeps quiet (the load size list's reading).
signed char find_cfig(COMMTABLE* comm, int hide) {
  if (Serial_Read_n_Bytes(comm, CfigBuff, 8, 'c') == 8) return 0;
  if (hide) {
    textcolor(YELLOW);
    gotoxy(41, 16);
    cprintf("%s", " Configuration not available. Bad ");
    gotoxy(41, 17);
    cprintf("%s", " line or firmware needs upgrading.");
  }
  return '?';
}

// Setting n at row n + vo, right-aligned to end in column 73.
void show_cfig(int n, int vo, int c, int b) {
  textcolor(c);
  textbackground(b);
  switch (n) {
    case 0:  // fine-tune, microseconds per cycle
      gotoxy(68, n + vo);
      if (CfigBuff[0] == 53)
        cprintf("%s", "     0");
      else
        cprintf("%+6d", 2 * CfigBuff[0] - 106);
      break;
    case 1:  // water thresholds, watts
    case 2:
      gotoxy(68, n + vo);
      cprintf("%6u", unsigned(uint16_t(CfigBuff[n] * CfigBuff[3])));
      break;
    case 3:  // ballast load, watts
      gotoxy(68, n + vo);
      cprintf("%6u", unsigned(CfigBuff[3]) * 256u);
      break;
    case 4:  // water control pulse, seconds
      gotoxy(68, n + vo);
      cprintf(" %1.3f", CfigBuff[4] / 60.0);
      break;
    case 5: {  // residence time constant, 3-second units
      gotoxy(66, n + vo);
      if (CfigBuff[5] == 0 && CfigBuff[6] == 0) {
        cprintf("%s", "not used");
      } else {
        const uint16_t r = uint16_t(256 * CfigBuff[5] + CfigBuff[6]);
        const uint32_t total = 3UL * r;
        cprintf("%02u:%02u:%02u", unsigned(total / 3600), unsigned((total / 60) % 60),
                unsigned(total % 60));
      }
      break;
    }
    case 6: {  // dump condition
      gotoxy(64, n + vo);
      const unsigned char p = CfigBuff[7];
      if (p <= 129)
        cprintf("%s", "0 pwr left");
      else if (p == 130)
        cprintf("%s", "LO lamp on");
      else
        cprintf("< %2.2f Hz", 7812.5 / p);
      break;
    }
    default:
      break;
  }
}

}  // namespace tav
