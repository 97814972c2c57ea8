// The registry of message creators, keyed by the frame's type byte. Each owner
// (the engine's peer network, the desktop program's account client) keeps a
// factory of its own and fills it explicitly (RegisterPeerMessages() for the
// peer protocol). A creator registers itself while it lives and puts back the
// creator it displaced when destroyed; the factory never owns creators and
// must outlive them. Not thread-safe: fill it before any connection reads.
#ifndef P2P_PROTOCOL_FACTORY_H_
#define P2P_PROTOCOL_FACTORY_H_

#include <stdio.h>

#include <map>

#include <boost/shared_ptr.hpp>

#include "p2p/connection_fwd.h"
#include "p2p/protocol/functor.h"
#include "p2p/protocol/packet.h"

template <class Product, class Key>
class Factory {
 public:
  // Registers a creator for |type| on construction and restores the displaced
  // one on destruction. Creators of one factory must be destroyed in the
  // reverse order of their construction.
  class Registrar {
   public:
    Key type() const { return type_; }
    Functor<Product*>* previous() const { return previous_; }

   protected:
    Registrar(Factory* factory, Key type, Functor<Product*>* creator)
        : factory_(factory), type_(type), previous_(factory->Register(type, creator)) {}
    ~Registrar() { factory_->Register(type_, previous_); }

   private:
    Factory* factory_;
    Key type_;
    Functor<Product*>* previous_;
  };

  // A creator whose call takes one argument (the account protocol's).
  template <class Arg1>
  class Creator1 : public Functor1<Product*, Arg1>, public Registrar {
   protected:
    Creator1(Factory* factory, Key type) : Registrar(factory, type, this) {}
  };

  // A creator whose call takes two arguments (the peer protocol's).
  template <class Arg1, class Arg2>
  class Creator2 : public Functor2<Product*, Arg1, Arg2>, public Registrar {
   protected:
    Creator2(Factory* factory, Key type) : Registrar(factory, type, this) {}
  };

  typedef Functor2<Product*, boost::shared_ptr<ql::nat::connection>, const Packet*>
      PeerCreator;
  typedef Functor1<Product*, const account::Packet*> AccountCreator;

  Factory() = default;
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // Stores |creator| (may be null) under |type| and returns the creator that
  // was stored there before, or null.
  Functor<Product*>* Register(Key type, Functor<Product*>* creator) {
    Functor<Product*>*& entry = creators_[type];
    Functor<Product*>* previous = entry;
    entry = creator;
    return previous;
  }

  // The creator stored under |type|, or null; no check of its kind.
  Functor<Product*>* Find(Key type) const {
    typename CreatorMap::const_iterator it = creators_.find(type);
    return it == creators_.end() ? nullptr : it->second;
  }

  // Sets |*creator| to the creator of |type| as an |Interface| (the creator
  // interface taking |arity| arguments), or to null. On failure writes the
  // reason to standard error and returns false.
  template <class Interface>
  bool Lookup(Key type, int arity, Interface** creator) const {
    Functor<Product*>* found = Find(type);
    *creator = dynamic_cast<Interface*>(found);
    if (!found) {
      fprintf(stderr, "can't find object: %u\n", static_cast<unsigned int>(type));
      fflush(stderr);
      return false;
    }
    if (!*creator) {
      fprintf(stderr, "can't create %u with %d parameter(s)\n",
              static_cast<unsigned int>(type), arity);
      fflush(stderr);
      return false;
    }
    return true;
  }

  // Peer protocol: the parsed PDU of the frame |packet| that arrived on
  // |connection|, or null for an unknown type or a frame that fails its check
  // or its parse. The caller ends the PDU with release().
  Product* Create(Key type,
                  boost::shared_ptr<ql::nat::connection> connection,
                  const Packet* packet) const {
    PeerCreator* creator = nullptr;
    if (!Lookup(type, 2, &creator))
      return nullptr;
    return (*creator)(connection, packet);
  }

  // Account protocol: as above, without a connection.
  Product* Create(Key type, const account::Packet* packet) const {
    AccountCreator* creator = nullptr;
    if (!Lookup(type, 1, &creator))
      return nullptr;
    return (*creator)(packet);
  }

 private:
  typedef std::map<Key, Functor<Product*>*> CreatorMap;

  CreatorMap creators_;
};

class P2SPMsg;

typedef Factory<P2SPMsg, unsigned int> P2SPFactory;

#endif  // P2P_PROTOCOL_FACTORY_H_
