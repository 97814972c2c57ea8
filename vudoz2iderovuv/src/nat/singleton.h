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
  static T& getSingleton() { return *instance_; }
  static T* getSingletonPtr() { return instance_; }

 protected:
  Singleton() { instance_ = static_cast<T*>(this); }
  ~Singleton() { instance_ = nullptr; }
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 private:
  static T* instance_;
};

template <class T>
T* Singleton<T>::instance_ = nullptr;

}  // namespace nat
}  // namespace ql

#endif  // NAT_SINGLETON_H_
