// The block and piece cut of a task's file for the engine's own parts, which
// count in blocks or pieces. The constants live in the exported layout header
// the host compiles too.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_LAYOUT_H_
#define VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_LAYOUT_H_

#include "engineBlockLayout.h"

#endif  // VUDOZ2IDEROVUV_SRC_ENGINE_BLOCK_LAYOUT_H_
