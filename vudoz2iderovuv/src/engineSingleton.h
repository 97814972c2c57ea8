// Engine::Singleton: the "at most one object at a time" pattern of the engine's
// classes. Deriving from Singleton<T> makes the constructor of T publish the new
// object and its destructor withdraw it; nothing checks that only one exists.
//
// The pointer is per module: the engine library and a host program that both
// use this header have separate ones.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINESINGLETON_H_
#define VUDOZ2IDEROVUV_SRC_ENGINESINGLETON_H_

#include "base/basictypes.h"
#include "base/logging.h"

namespace Engine {

template <typename T>
class Singleton {
 public:
  // The object; with debug checks on, reports when there is none.
  static T* getSingleton() {
    DCHECK(ms_Singleton);
    return static_cast<T*>(ms_Singleton);
  }

  // The object, or null when there is none.
  static T* getSingletonPtr() { return static_cast<T*>(ms_Singleton); }

 protected:
  // The base is published, not yet the T: while this constructor runs the
  // object is no T yet, so the cast to T waits until somebody asks for it.
  Singleton() { ms_Singleton = this; }
  ~Singleton() { ms_Singleton = nullptr; }

  static Singleton* ms_Singleton;

 private:
  DISALLOW_COPY_AND_ASSIGN(Singleton);
};

template <typename T>
Singleton<T>* Singleton<T>::ms_Singleton = nullptr;

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINESINGLETON_H_
