/*
 * Fills a factory with one creator per entry of the message table and owns them until destruction.
 */
#include "au/account_messages.h"

namespace au {

AccountMessageCreators::AccountMessageCreators(P2SPFactory* factory) {
  creators_.reserve(kAccountMessageCount);
#define ADD_ACCOUNT_CREATOR(type_id, name) \
  creators_.emplace_back(new account::P2SPPDU<name##Message>::Creator(factory));
  ACCOUNT_PROTOCOL_MESSAGES(ADD_ACCOUNT_CREATOR)
#undef ADD_ACCOUNT_CREATOR
}

AccountMessageCreators::~AccountMessageCreators() {
  // A vector's destructor promises no order, so the creators are popped explicitly, last first.
  while (!creators_.empty())
    creators_.pop_back();
}

std::unique_ptr<AccountMessageCreators> RegisterAccountMessages(P2SPFactory* factory) {
  return std::make_unique<AccountMessageCreators>(factory);
}

}  // namespace au
