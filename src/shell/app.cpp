/*
 * Serialises JSON and passes on a call's first answer, or a rejection if none came.
 */
#include "shell/app.h"

namespace quorel::shell {

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Resolver::Resolver(Deliver deliver) : deliver_(std::move(deliver)) {}

Resolver::~Resolver() {
  if (deliver_) deliver_(fail("the command ended without an answer"));
}

void Resolver::answer(Result<Body> outcome) {
  Deliver deliver;
  {
    std::lock_guard guard(lock_);
    // Leaves deliver_ empty, so later answers and the destructor do nothing.
    deliver.swap(deliver_);
  }
  if (deliver) deliver(std::move(outcome));
}

}  // namespace quorel::shell
