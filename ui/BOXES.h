#pragma once
// Pop-up boxes over the load panel: save and restore of the area beneath,
// a filled box with a half-block shadow, a single-line frame.
#include "keyio/KEYIO1.h"
#include "pc/platform.h"

namespace tav {

// Columns 39-77, rows 3-19: row r at 40*r, 39 characters and a NUL.
extern unsigned char BoxBuff[1028];

void swap_box(int direction);  // non-zero saves, 0 restores
void ShadowBox(int Left, int Top, int Right, int Bottom, int BoxColor, int ShadowColor);
void Frame(int Left, int Top, int Right, int Bottom);

}  // namespace tav
