// The creator interfaces the message factory stores: a common root, and one
// interface per number of arguments the creator's call takes.
#ifndef P2P_PROTOCOL_FUNCTOR_H_
#define P2P_PROTOCOL_FUNCTOR_H_

template <class Result>
class Functor {
 public:
  virtual ~Functor() {}
};

template <class Result, class Arg1>
class Functor1 : public Functor<Result> {
 public:
  virtual Result operator()(Arg1 arg1) = 0;
};

template <class Result, class Arg1, class Arg2>
class Functor2 : public Functor<Result> {
 public:
  virtual Result operator()(Arg1 arg1, Arg2 arg2) = 0;
};

#endif  // P2P_PROTOCOL_FUNCTOR_H_
