#pragma once
// The lamps one status report lights, read the way the screen reads them,
// for the records kept beside the screen (metrics, trend log).
#include <cstdint>

namespace host::report {

// Byte 0, bits 6-5: the throttle lamps.
inline bool throttle_down(const uint8_t* r) { return (r[0] & 0x60) == 0x20; }
inline bool throttle_up(const uint8_t* r) { return (r[0] & 0x60) == 0x60; }
// Byte 1, bits 7-4: the ballast bar, 0-15.
inline int ballast(const uint8_t* r) { return r[1] >> 4; }
// Byte 3: the alarm lamps.
inline bool overheat(const uint8_t* r) { return r[3] & 0x08; }
inline bool overspeed(const uint8_t* r) { return r[3] & 0x10; }
// Byte 4, bit 7: ADJ SPD when set, ADJ KW when clear.
inline bool adjust_speed(const uint8_t* r) { return r[4] & 0x80; }
// Byte 5, bits 7-6: the speed lamps (LO and HI both lit at 0x00).
inline bool speed_lo(const uint8_t* r) { return (r[5] & 0xC0) == 0x80 || (r[5] & 0xC0) == 0x00; }
inline bool speed_ok(const uint8_t* r) { return (r[5] & 0xC0) == 0xC0; }
inline bool speed_hi(const uint8_t* r) { return (r[5] & 0xC0) == 0x40 || (r[5] & 0xC0) == 0x00; }
// Byte 5, bit 5: the PHASE lamp is lit (red) when the bit is clear.
inline bool phase_lamp(const uint8_t* r) { return !(r[5] & 0x20); }
// Byte 5, bits 4-1: how many managed loads are on (always loads 1 to n).
inline int loads_on(const uint8_t* r) { return (r[5] >> 1) & 0x0F; }
// Byte 6 as the damping figure, 0-51.
inline int damping(const uint8_t* r) { return r[6] / 5; }

}  // namespace host::report
