// The engine core's entry points for the download engine: start and stop the
// one root object (Engine::Root), and the settings object that the root and
// the pair values share.
//
// engineStart and engineStop are called by the engine object's constructor
// and destructor, which the library's exports serialise; they also serialise
// among themselves.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEAPI_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEAPI_H_

#include "engineInterface.h"

namespace Engine {
class Preferences;
}

// Creates and starts the root object unless one exists: copies |params| into
// the settings, brings up the root's worker thread and writes the user
// beacon record. With a root already there nothing is read or changed. True
// when a root runs afterwards.
[[nodiscard]] bool engineStart(const EngineParams* params, IP2SPEngineCallback* callback);

// Stops and deletes the root object, with the settings, statistics and
// library manager it owns; does nothing without one.
void engineStop();

// The settings object, created with the category "settings" when there is
// none. The root takes over the one that exists when it is made and deletes
// it when it goes.
Engine::Preferences* engineGetPreferences();

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEAPI_H_
