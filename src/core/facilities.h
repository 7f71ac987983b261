#pragma once
// The page's platform facilities: HTTP fetch, the link opener and the secret store. Calls look like
// command calls with names beginning "facility:", are checked like them, and run on the same executors,
// but live in their own table because they are the shell's services to the page, not backend commands.

#include <functional>
#include <memory>
#include <string_view>

#include "core/commands.h"
#include "core/executors.h"
#include "core/fetch.h"
#include "core/link_opener.h"
#include "core/secret_store.h"

namespace velmo {

bool is_facility_call(std::string_view name);

class Facilities {
 public:
  explicit Facilities(std::unique_ptr<SecretStore> secrets, LinkOpener opener = open_with_system_handler);

  // Checks the call at once (a refusal is answered before this returns), then runs it: a cancel at once on
  // the calling thread, everything else on the worker pool, so a long engine run on the serial thread never
  // holds up the page's network calls. `done` is called exactly once.
  void dispatch(Executors& executors, std::string_view name, const json& args, std::function<void(Outcome)> done);

  struct Services {
    std::unique_ptr<SecretStore> secrets;
    LinkOpener opener;
    FetchRegistry fetches;
    std::string cloud_server;  // read once, when the front door starts
  };

 private:
  Services services_;
};

// The one entry of every front door: calls named "facility:…" go to the facilities, everything else to the
// command table. `done` is called exactly once.
void dispatch_call(Executors& executors, Context& context, Facilities& facilities, std::string_view name,
                   const json& args, std::function<void(Outcome)> done);

}  // namespace velmo
