// Small helpers shared by the engine core: MD5 texts of buffers and files, the
// numbers behind the engine's client identifier, and the debug switch.
//
// The client identifier is kEngineClientIdPrefix followed by the installation
// number (engineGetClientIdString). The installation number is a random
// 32-bit number drawn on the first start and kept in the file
// engineGetClientIdFilePath(), so that every installation, and not every
// processor model, is a peer of its own; the environment variable
// kEngineClientIdVariable overrides it (tests run several engines on one
// machine). The whole identifier therefore stays within 64 bits.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEHELPER_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEHELPER_H_

#include <stddef.h>

#include <string>

#include "base/basictypes.h"
#include "base/string16.h"

// The MD5 of |length| bytes at |data| as 32 lower-case hexadecimal digits.
std::string engineGetMd5String(const void* data, size_t length);

// The MD5 of the whole content of the file |path|, read through a mapped
// window, as 32 lower-case hexadecimal digits; an empty text when the file
// cannot be opened (missing, or held by an opener that denies sharing).
std::string engineGetFileMd5String(const base::char16* path);

// The processor number made of the CPUID leaf-1 registers:
// ((((eax * 16) + ebx) * 16 + ecx) * 16) + edx, each step modulo 2^32.
uint32 engineCpuIdNumber(uint32 eax, uint32 ebx, uint32 ecx, uint32 edx);

// engineCpuIdNumber of the processor this thread runs on, as unsigned decimal
// text. Machines with one processor model share it, and the APIC id in EBX
// varies between cores, so it does not identify the engine: see
// engineGetInstallationIdString.
std::string engineGetCpuIdString();

// "5591107": the four bytes "CPU\0" read as one little-endian 32-bit number,
// in decimal. Every client identifier begins with it.
extern const char kEngineClientIdPrefix[];

// The environment variable that, holding a decimal number from 0 to
// 4294967295, replaces the installation number. Other values are ignored.
extern const char kEngineClientIdVariable[];

// Where the installation number is kept: the per-user data folder
// ($XDG_DATA_HOME, default ~/.local/share) + "/quillon/engine_client_id",
// holding the number as decimal text. Empty when that folder is unknown.
std::string engineGetClientIdFilePath();

// The installation number as unsigned decimal text: the override variable's
// value when valid, else the number kept in engineGetClientIdFilePath(),
// drawn at random and stored there (under a file lock, so that concurrent
// first starts agree) when the file holds none. When the file cannot be
// used, one random number is drawn per process and a warning is logged.
std::string engineGetInstallationIdString();

// kEngineClientIdPrefix followed directly by engineGetInstallationIdString():
// the engine's client identifier, at most 17 decimal digits.
std::string engineGetClientIdString();

// "access_debug.debug".
extern const char kEngineAccessDebugFileName[];

// The debug switch: true when a file named kEngineAccessDebugFileName lies in
// the folder of the module that holds the engine's code (base::DIR_MODULE).
// Looked up afresh on every call.
bool engineIsAccessDebug();

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEHELPER_H_
