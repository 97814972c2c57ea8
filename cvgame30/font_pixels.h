// The pixel size every window gives its fonts after building its form: the
// point size × 104 / 75 in integer arithmetic (10 pt → 13 px, 12 pt → 16 px).
#ifndef CVGAME30_FONT_PIXELS_H_
#define CVGAME30_FONT_PIXELS_H_

constexpr int PixelSizeForPoints(int points) {
  return points * 104 / 75;
}

// The face of every window's text; fonts.conf aliases it to the CJK font.
constexpr char kFontFace[] = "微软雅黑";

#endif  // CVGAME30_FONT_PIXELS_H_
