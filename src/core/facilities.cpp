/*
 * Routes the page's "facility:" calls through a fixed table whose rows pair a name with an
 * argument spec, a place to run, a cancellable mark and a handler. Facilities::dispatch finds the
 * row, checks the arguments, then either runs the handler on the calling thread or queues it on
 * the executors' pool. Cancellable rows get a flag from the fetch registry before they are queued
 * and give it back after the handler returns. run_facility turns any exception into a failed
 * result, so `done` always receives an Outcome, and dispatch_call sends each name here or to the
 * command dispatcher by its prefix.
 */
#include "core/facilities.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/base64.h"
#include "core/cloud_server.h"

namespace velmo {
namespace {

using enum ArgType;
using Services = Facilities::Services;

// Pool rows are queued on the worker pool; AtOnce rows run on the thread that called dispatch and
// are answered before it returns.
enum class Where { Pool, AtOnce };

struct Facility {
  std::string_view name;
  std::vector<ArgSpec> args;
  Where where;
  bool cancellable;  // enters the fetch registry under its "requestId" before it is queued
  // Receives the checked arguments and the cancel flag, which is null unless the row is
  // cancellable and runs on the pool.
  Result<json> (*handler)(Services&, const Args&, const CancelFlag*);
};

// A repeated name would overwrite the earlier entry, but fetch has already joined repeated
// response headers into one entry per name.
json headers_object(const HeaderList& headers) {
  json object = json::object();
  for (const auto& [name, value] : headers) object[name] = value;
  return object;
}

// The request body arrives as Base64 and the response body goes back as Base64, because JSON
// strings cannot carry arbitrary bytes.
Result<json> run_fetch(Services&, const Args& args, const CancelFlag* cancelled) {
  FetchRequest request{.method = args.text("method"), .url = args.text("url")};
  if (auto headers = args.optional_text_map("headers")) request.headers = std::move(*headers);
  if (auto body = args.optional_text("body")) {
    auto bytes = base64_decode(*body);
    // A body that is not valid Base64 fails here, before any network work.
    if (!bytes) return fail(bytes.error());
    request.body = std::move(*bytes);
  }
  auto response = fetch(request, cancelled);
  if (!response) return fail(response.error());
  json answer = json::object();
  answer["status"] = response->status;
  answer["statusText"] = response->status_text;
  answer["headers"] = headers_object(response->headers);
  answer["body"] = base64_encode(response->body);
  return answer;
}

// Built once on first use as a function-local static, so the rows live for the whole program and
// may be captured by reference in queued jobs; lookup takes the first row with a matching name.
const std::vector<Facility>& table() {
  static const std::vector<Facility> facilities = {
      {"facility:fetch",
       {{"requestId", Text}, {"method", Text}, {"url", Text}, {"headers", TextMap, true}, {"body", Text, true}},
       Where::Pool, true, run_fetch},
      {"facility:fetch_cancel", {{"requestId", Text}}, Where::AtOnce, false,
       [](Services& s, const Args& a, const CancelFlag*) -> Result<json> {
         // Runs at once, so it never waits in the pool behind the fetch it is meant to stop; an id
         // with no request in flight changes nothing.
         s.fetches.cancel(a.text("requestId"));
         return nullptr;
       }},
      {"facility:open_url", {{"url", Text}}, Where::Pool, false,
       [](Services& s, const Args& a, const CancelFlag*) -> Result<json> {
         if (auto opened = open_link(a.text("url"), s.opener); !opened) return fail(opened.error());
         return nullptr;
       }},
      {"facility:secret_get", {{"key", Text}}, Where::Pool, false,
       [](Services& s, const Args& a, const CancelFlag*) -> Result<json> {
         auto value = s.secrets->get(a.text("key"));
         if (!value) return fail(value.error());
         // The outer check is the store's own failure; an empty inner value means no secret under
         // the key and is answered as JSON null.
         return *value ? json(**value) : json(nullptr);
       }},
      {"facility:secret_set", {{"key", Text}, {"value", Text}}, Where::Pool, false,
       [](Services& s, const Args& a, const CancelFlag*) -> Result<json> {
         if (auto stored = s.secrets->set(a.text("key"), a.text("value")); !stored) return fail(stored.error());
         return nullptr;
       }},
      {"facility:secret_delete", {{"key", Text}}, Where::Pool, false,
       [](Services& s, const Args& a, const CancelFlag*) -> Result<json> {
         if (auto removed = s.secrets->remove(a.text("key")); !removed) return fail(removed.error());
         return nullptr;
       }},
      {"facility:cloud_server", {}, Where::AtOnce, false,
       [](Services& s, const Args&, const CancelFlag*) -> Result<json> { return s.cloud_server; }},
  };
  return facilities;
}

// Catching here keeps a throwing handler from escaping into a pool thread and keeps `done` from
// being skipped.
Result<json> run_facility(const Facility& facility, Services& services, const Args& args,
                          const CancelFlag* cancelled) noexcept {
  try {
    return facility.handler(services, args, cancelled);
  } catch (const std::exception& e) {
    return fail(std::string(facility.name) + ": " + e.what());
  } catch (...) {
    return fail(std::string(facility.name) + ": unexpected failure");
  }
}

}  // namespace

bool is_facility_call(std::string_view name) { return name.starts_with("facility:"); }

Facilities::Facilities(std::unique_ptr<SecretStore> secrets, LinkOpener opener)
    : services_{std::move(secrets), std::move(opener), {}, cloud_server_from(std::getenv("VELMO_CLOUD_SERVER"))} {}

void Facilities::dispatch(Executors& executors, std::string_view name, const json& args,
                          std::function<void(Outcome)> done) {
  const auto& facilities = table();
  // Looks the row up by comparing each Facility's name with the call name.
  auto row = std::ranges::find(facilities, name, &Facility::name);
  if (row == facilities.end()) {
    // The second field marks the Outcome as refused: the call never ran.
    done(Outcome{fail("Unknown command: \"" + std::string(name) + "\""), true});
    return;
  }
  auto checked = check_arguments(name, row->args, args);
  if (!checked) {
    done(Outcome{fail(std::move(checked.error())), true});
    return;
  }
  const Facility& facility = *row;
  // Only the cancel and cloud_server rows take this path; `done` runs on the caller's thread.
  if (facility.where == Where::AtOnce) {
    done(Outcome{run_facility(facility, services_, *checked, nullptr)});
    return;
  }
  // Both stay empty for rows that are not cancellable, so their handler receives a null flag and
  // no registry entry is made.
  std::shared_ptr<CancelFlag> flag;
  std::string request_id;
  if (facility.cancellable) {
    request_id = checked->text("requestId");
    // Entered before the job is queued, so a cancel that arrives while the job still waits for a
    // worker already sets the flag, and fetch then fails before touching the network.
    flag = services_.fetches.enter(request_id);
  }
  // The row is captured by reference, which holds because the table is static; `this` is captured
  // too, so the Facilities must outlive every queued job; the shared flag stays alive for the
  // job's whole run.
  executors.run_pooled([this, &facility, checked = std::move(*checked), flag, request_id, done = std::move(done)] {
    Outcome outcome{run_facility(facility, services_, checked, flag.get())};
    // Removes only this call's own flag, so another request entered under the same id stays
    // cancellable.
    if (flag) services_.fetches.leave(request_id, flag);
    done(std::move(outcome));
  });
}

// A name starting "facility:" goes to the facility table; any other name, unknown ones included,
// goes to the command dispatcher.
void dispatch_call(Executors& executors, Context& context, Facilities& facilities, std::string_view name,
                   const json& args, std::function<void(Outcome)> done) {
  if (is_facility_call(name)) facilities.dispatch(executors, name, args, std::move(done));
  else dispatch(executors, context, name, args, std::move(done));
}

}  // namespace velmo
