#pragma once
// The calls the program makes to its PC: text console, BIOS services,
// DOS vectors and clock, I/O ports, interrupt enable and disable.
// The program uses these names unqualified (see its own headers).
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace pc {

using Isr = void (*)();  // an interrupt handler (the same as the machine's)

// ---- text console (console.cpp)
inline constexpr int C80 = 3;
inline constexpr int _NOCURSOR = 0;
inline constexpr int _SOLIDCURSOR = 1;
inline constexpr int _NORMALCURSOR = 2;
void textmode(int mode);
void clrscr();
void _setcursortype(int shape);
void gotoxy(int x, int y);  // 1-based column, row; out of range is ignored
int wherex();
int wherey();
void textcolor(int color);       // 0-15, +128 blinks
void textbackground(int color);  // 0-7, and 8 (dark gray) for shadows
int cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One character at the cursor in the current colours, one column on:
// no byte is a control here (text from a file or a saved screen).
void putcell(unsigned char ch);

// ---- BIOS through a software interrupt (bios.cpp)
struct REGPACK {
  uint16_t r_ax = 0, r_bx = 0, r_cx = 0, r_dx = 0;
  uint16_t r_bp = 0, r_si = 0, r_di = 0, r_ds = 0, r_es = 0;
  uint16_t r_flags = 0;
};
inline constexpr uint16_t kZeroFlag = 0x40;
void intr(int intno, REGPACK* regs);

// ---- DOS and the processor (dos.cpp)
Isr getvect(int n);
void setvect(int n, Isr isr);
uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);
void enable();
void disable();
void delay(unsigned ms);
long time(long* t);
// Ends the program: unwinds to the entry wrapper, which restores everything.
[[noreturn]] void exit(int status);
// Runs `fn` once when the program ends, however it ends (return, exit(), a
// termination signal), the last registered first. 0, as the C library's.
int atexit(void (*fn)());
// Waits for the next interrupt or device event, using no CPU.
void halt();

// ---- DOS files (files.cpp). A failure is an errno value, or kNotAFile.
inline constexpr int kNotAFile = -1;  // a FIFO, a device, a socket
// Opens a regular file for reading; anything else is refused without
// being waited on or read.
FILE* fopen_file(const char* name, int* err);
// Puts n bytes in the place of `name` (of the file it points to, for a
// symbolic link) so that a crash leaves the old file or the new one: a
// temporary file in the same folder, flushed to disk, renamed over it.
// An existing file must be one the caller may read and write. 0 or a failure.
int replace_file(const char* name, const void* data, size_t n);
// The one entry of the current folder named `name` ignoring case, when
// `name` itself is missing and exactly one such entry exists.
bool find_nocase(const char* name, char* out, size_t size);
// A failure in a few words.
const char* file_error(int err);

// Runs a program's entry on the current machine: returns its exit status
// however it ended (return, exit(), a termination signal, which is also
// stored in *signal when given), after the machine's exit hooks have run.
int run_program(int (*entry)(int, char**), int argc, char** argv, int* signal = nullptr);

}  // namespace pc
