// ql::nat::Singleton<T>: one process-wide pointer to the live T, set by T's
// constructor and cleared by its destructor (both on the engine's I/O thread
// or, for the destructor, after that thread has ended). Objects that cannot
// be handed the root reach it through getSingletonPtr and test it first.
#ifndef NAT_SINGLETON_H_
#define NAT_SINGLETON_H_

namespace ql {
namespace nat {

template <class T>
class Singleton {
 public:
  static T& getSingleton() { return *getSingletonPtr(); }
  // The cast happens here, once T is constructed, not in the constructor
  // below (where T does not exist yet).
  static T* getSingletonPtr() { return instance_ ? static_cast<T*>(instance_) : nullptr; }

 protected:
  Singleton() { instance_ = this; }
  ~Singleton() { instance_ = nullptr; }
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 private:
  static Singleton* instance_;
};

template <class T>
Singleton<T>* Singleton<T>::instance_ = nullptr;

}  // namespace nat
}  // namespace ql

#endif  // NAT_SINGLETON_H_
