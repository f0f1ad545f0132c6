// The three transactions every exchange with the controller is made of.
#include "app/TAVC2_00.h"

namespace tav {

// Sends the request, then reads the reply until n bytes or the first gap
// longer than one receive timeout. Returns how many bytes came.
int Serial_Read_n_Bytes(COMMTABLE* comm, unsigned char* Buffer, int n, unsigned char trigger) {
  int Count = 0;
  port_putc(trigger, comm);
  while (Count < n) {
    if (port_getc(Buffer + Count, comm) == 0) break;
    Count++;
  }
  return Count;
}

// The one reply byte, or 0xFF when none came (a real 0xFF looks the same).
unsigned char Serial_Askfor_1_Byte(COMMTABLE* comm, unsigned char byte1) {
  unsigned char message;
  port_putc(byte1, comm);
  if (port_getc(&message, comm) == 1) return message;
  return 0xFF;
}

void Serial_Send_2_Bytes(COMMTABLE* comm, unsigned char byte1, unsigned char byte2) {
  port_putc(byte1, comm);
  port_putc(byte2, comm);
}

}  // namespace tav
