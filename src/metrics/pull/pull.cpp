/*
 * Exports a metric's data points batch by batch and sends them on to Prometheus, for as long as
 * the process runs. The outer loop repeats passes; a pass takes the cached cursor or opens a new
 * one, then fetches, parses, delivers and moves the cursor on until a failure, an empty cursor or
 * a stop ends it. Both data calls go through the account's pacer and a retry policy, and error
 * kinds travel upwards to decide whether a position is kept. A batch's next cursor is stored only
 * after the delivery attempt, so a stop or crash before that repeats the batch instead of skipping
 * it.
 */
#include "metrics/pull/pull.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "metrics/batch/parse.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/collector_config.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "sdk/requests/request.h"
#include "utils/config/deployment_profile.h"
#include "utils/tools/gofmt.h"
#include "utils/tools/helpers.h"
#include "utils/tools/json_ci.h"
#include "utils/tools/parse_int.h"
#include "utils/tools/retry.h"
#include "utils/tools/unix_time.h"
#include "utils/tools/url_mask.h"

namespace obv::metrics {
namespace {

using namespace std::chrono_literals;

// The largest int64, sent as EndTime when a cursor is opened, so that new data keeps falling
// inside the cursor's range.
constexpr int64_t kOpenEnd = 9223372036854775807LL;

// Three attempts of a data call, 1 s, 2 s (and 3 s) apart; the stop signal does not cut the
// pauses short.
tools::RetryPolicy DataCallRetry(bool pause_after_last) {
  // getCursorRetry asks for the pause after the last failure too; fetchCoreWrapper does not, since
  // its caller has the cursor to settle first.
  return {.attempts = kExportAttempts,
          .pause = 1s,
          .growing_pause = true,
          .pause_after_last = pause_after_last};
}

// The request's parameters as a JSON object, the signature and the token masked.
std::string RequestJson(const sdk::requests::CommonRequest& req) {
  // The ordered object keeps the members in the order they are added here, where the plain json
  // type would sort them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Method"] = req.GetMethod();
  j["Domain"] = req.GetDomain();
  j["Version"] = req.Version;
  j["ApiName"] = req.ApiName;
  nlohmann::ordered_json q = nlohmann::ordered_json::object();
  for (const auto& [k, v] : req.GetQueryParams())
    q[k] = (k == "Signature" || k == "SecurityToken") ? "******" : v;
  j["QueryParams"] = std::move(q);
  // With the replace handler, bytes that are not UTF-8 become replacement characters; the default
  // handler would throw, and a log line would then break a call that had succeeded.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The part that the Cursor and BatchExport calls share. The action goes in twice, as the API name
// and as a query parameter. The endpoint is read anew for each request, so a host put in by
// RewriteServiceEndpoint counts from the next request on.
sdk::requests::CommonRequest MonitorDataRequest(const PullEnv& env, const char* action) {
  sdk::requests::CommonRequest req;
  req.Method = "POST";
  req.Scheme = "http";
  req.Domain = env.endpoint.Get();
  req.Version = "2019-01-01";
  req.ApiName = action;
  req.AcceptFormat = "JSON";
  req.QueryParams["Action"] = action;
  return req;
}

// A data call in its turn of the account's data pacer, which learns how it ended. nullopt: a
// stop came while the call waited for its turn, and it is not made.
std::optional<sdk::client::CallResult> CallInTurn(const PullEnv& env, sdk::client::Client& client,
                                                  sdk::requests::CommonRequest& req) {
  // The stop signal enters a data call here: the retry loops get an empty stop token, so a stop
  // during their pauses is noticed when the next attempt asks for its turn.
  const auto turn = env.pacer.Acquire(env.rt.stop);
  if (!turn) return std::nullopt;
  auto r = client.ProcessCommonRequest(req);
  // Failed calls are reported as well as good ones, before the result is handed on, since the
  // pacer has no other view of how the turn went.
  sdk::client::ReportToPacer(env.pacer, turn, r);
  return r;
}

// Replaces service_endpoint by its API host when it names an export host.
void RewriteServiceEndpoint(const PullEnv& env) {
  // The match is on the whole host name and the first pair wins. Pairs without an export host are
  // passed over, or an empty endpoint would match them.
  const std::string current = env.endpoint.Get();
  for (const auto& pair : env.export_hosts) {
    if (!pair.export_host.empty() && current == pair.export_host) {
      env.endpoint.Set(pair.api_host);
      return;
    }
  }
}

// Every cursor a pass stores reaches the progress file within a second.
void StoreCursor(const PullEnv& env, const std::string& key, std::string cursor) {
  // The store comes before the flag. The other way round, the writer could clear the flag and save
  // the old cursor, and the new one would wait for the next change or checkpoint to reach the
  // file.
  env.cursors.Store(key, std::move(cursor));
  env.progress.Changed();
}

}  // namespace

// What is left of the period after the batch's own time, held between 5 and 30 seconds. Period 15
// with 3 s elapsed gives 12; period 60 with 10 s gives 50, cut to 30; period 60 with 70 s gives
// -10, raised to 5.
int64_t BatchWaitSeconds(int64_t period, int64_t elapsed_seconds) {
  return std::clamp<int64_t>(period - elapsed_seconds, 5, 30);
}

// The flag tells a missing key from a stored empty text. The latter is how tryGetMetricByCursor
// records a position it gave up, so an empty cursor with true is a normal result.
std::pair<std::string, bool> getMetricCursorIdInCache(const PullEnv& env, const std::string& key) {
  const Runtime& app = env.rt;
  auto cursor = env.cursors.Load(key);
  if (!cursor) {
    app.log().Error("getMetricCursorIdInCache local load fail cursorid:{}", key);
    return {"", false};
  }
  return {std::move(*cursor), true};
}

// Gives the cached cursor when it decodes, is recent enough and was opened for the same period;
// otherwise opens a new one. Each dropped cursor is reported to track once, with one reason. track
// may be null.
Result<std::string> getCursorWrapper(const PullEnv& env, const obvMetricQueryDim& dim,
                                     sdk::client::Client& client, const std::string& key,
                                     const std::string& logid, selfmon::MetricTrack* track) {
  const Runtime& app = env.rt;
  const auto reopen = [track](selfmon::Reopen why) {
    if (track != nullptr) track->Reopened(why);
  };
  auto& log = app.log();
  // This is a copy: clearing it below leaves the cache entry as it was until the caller stores a
  // cursor.
  auto [cursor, found] = getMetricCursorIdInCache(env, key);
  if (!found) log.Info("getCursorWrapper get old cursor err logid:{}", logid);

  if (!cursor.empty()) {
    auto decoded = tools::Base64DecodeWrapper(cursor);
    if (!decoded) {
      log.Error("getCursorWrapper checkcursoroutdate b64decode fail logid:{}, err:{}, cursor:{}",
                logid, decoded.error(), cursor);
      cursor.clear();
      reopen(selfmon::Reopen::kUnreadable);
    } else {
      // A member that is missing or null stays 0, which the checks below turn into a drop: endTime
      // 0 counts as long outdated, and window 0 does not equal a period such as "60".
      int64_t window = 0, end_time = 0;
      std::string err;
      try {
        const auto j = nlohmann::json::parse(*decoded);
        if (!j.is_object())
          throw nlohmann::json::type_error::create(302, "the cursor is not an object", nullptr);
        for (auto [name, field] : {std::pair{"window", &window}, std::pair{"endTime", &end_time}}) {
          const auto* v = tools::FindCI(j, name);
          if (v == nullptr || v->is_null()) continue;
          // Neither the text "60" nor 60.0 passes. The throw lands in the same catch as a parse
          // error, so both end as an unreadable cursor.
          if (!v->is_number_integer()) {
            throw nlohmann::json::type_error::create(
                302, std::string("cursor member ") + name + " is not an integer", nullptr);
          }
          *field = v->get<int64_t>();
        }
      } catch (const nlohmann::json::exception& e) {
        err = e.what();
      }
      if (!err.empty()) {
        log.Error("getCursorWrapper checkcursoroutdate unmarshal fail logid:{}, err:{}, cursor:{}",
                  logid, tools::OneLine(err), cursor);
        cursor.clear();
        reopen(selfmon::Reopen::kUnreadable);
      } else {
        std::optional<selfmon::Reopen> drop;
        const int64_t now = tools::UnixSeconds(*app.clock);
        // endTime is in milliseconds, the clock in seconds. For endTime 1700000000000 the cursor
        // is still used at 1700000899 (899 s old) and dropped at 1700000900. An endTime ahead of
        // the clock gives a negative age and passes.
        if (now - end_time / 1000 >= 900) {
          log.Warning(
              "getCursorWrapper cursoroutdate logid:{}, curr:{},{}, cursor:{}, cursor.endtime:{}",
              logid, now, tools::FormatLocalTime(app.clock->Now()), cursor, end_time);
          drop = selfmon::Reopen::kOutdated;
        }
        // Compared as text, so window 60 matches the Period "60" and no other spelling of it.
        if (std::to_string(window) != dim.Period) {
          log.Warning(
              "getCursorWrapper cursor window change logid:{}, cursor.window:{}, dim.Period:{}",
              logid, window, dim.Period);
          // When both checks fail, both are logged, but the age stays the reported reason.
          if (!drop) drop = selfmon::Reopen::kWindowChanged;
        }
        if (drop) {
          cursor.clear();
          reopen(*drop);
        }
      }
    }
  }
  if (!cursor.empty()) return cursor;

  auto fresh = getCursorRetry(env, client, dim, logid);
  // A stop is not a failure: it goes up without an error line, and the caller tells it apart by
  // its kind.
  if (!fresh && !fresh.error().stopped()) {
    log.Error("getCursorWrapper create cursor fail logid:{}, err:{}", logid,
              tools::StringfyError(fresh.error()));
    return fresh;
  }
  return fresh;
}

Result<std::string> getCursorRetry(const PullEnv& env, sdk::client::Client& client,
                                   const obvMetricQueryDim& dim, const std::string& logid) {
  const Runtime& app = env.rt;
  auto cursor = tools::CallWithRetry(DataCallRetry(true), *app.clock, std::stop_token(), [&](int) {
    auto r = getCursor2019(env, client, dim, logid);
    // Worked out before r is moved from on the next line. A stop ends the attempts at once; every
    // other failure is paused after and tried again.
    const bool stopped = !r && r.error().stopped();
    return tools::AttemptOf(std::move(r),
                            stopped ? tools::AfterFailure::kGiveUp : tools::AfterFailure::kPause);
  });
  if (!cursor && !cursor.error().stopped())
    app.log().Error("getCursorWrapper create cursor fail logid:{}", logid);
  return cursor;
}

Result<std::string> getCursor2019(const PullEnv& env, sdk::client::Client& client,
                                  const obvMetricQueryDim& dim, const std::string& logid) {
  const Runtime& app = env.rt;
  auto& log = app.log();
  // Parsed first because both the Period parameter and the start time are built from the number;
  // without it no request is made.
  auto window = tools::ParseInt(dim.Period);
  if (!window) {
    log.Error("getCursorFromRemote calc window fail logid:{}, err:{}", logid, window.error());
    return std::unexpected(window.error());
  }
  // The filter is a JSON array with one condition, sent as text in a single parameter; it narrows
  // the cursor to the account's own user id.
  nlohmann::ordered_json matcher = nlohmann::ordered_json::object();
  matcher["Label"] = "userId";
  matcher["Value"] = env.conf.credential.user_id;
  matcher["Operator"] = "EQUALS";
  std::string matchers;
  try {
    matchers = nlohmann::ordered_json::array({matcher}).dump();
  } catch (const nlohmann::json::exception& e) {
    log.Error("getCursorFromRemote marshal matcher fail logid:{}, err:{}", logid,
              tools::OneLine(e.what()));
  }

  auto req = MonitorDataRequest(env, "Cursor");
  req.QueryParams["Namespace"] = dim.Product.namespace_;
  req.QueryParams["Metric"] = dim.Metric;
  req.QueryParams["Period"] = std::to_string(*window);
  // Five periods back from now, in milliseconds. With a window of 60 at 1700000000 s this is
  // 1700000000000 - 300000 = 1699999700000. Data older than that is not reached by a new cursor,
  // which is what giving up an old position costs.
  req.QueryParams["StartTime"] =
      std::to_string(tools::UnixSeconds(*app.clock) * 1000 - *window * 5000);
  req.QueryParams["EndTime"] = std::to_string(kOpenEnd);
  req.QueryParams["Matchers"] = matchers;

  const auto sent = app.clock->Now();
  auto paced = CallInTurn(env, client, req);
  if (!paced) return Fail(ErrorKind::kStopped, "getCursorFromRemote req fail");
  auto& r = *paced;
  if (!r) {
    log.Error("getCursorFromRemote fail logid:{}, req:{} resp:{} err:{}", logid,
              tools::OneLine(req.String()), tools::OneLine(r.error().Response().String()),
              tools::OneLine(r.error().Error()));
    return Fail("getCursorFromRemote req fail");
  }
  if (r->GetHttpStatus() != 200) {
    log.Error("getCursorFromRemote http status not200 logid:{}, status:{}", logid,
              r->GetHttpStatus());
    return Fail("getCursorFromRemote httpCode not 200 fail");
  }
  const std::string& body = r->GetHttpContentString();
  std::string cursor;
  int64_t code = 0;
  bool success = false;
  try {
    const auto j = nlohmann::json::parse(body);
    if (!j.is_object())
      throw nlohmann::json::type_error::create(302, "the answer is not an object", nullptr);
    // Missing or null members keep their defaults, so an answer without Code or Success fails the
    // check below. Text in place of the Code number throws and is handled as an answer that cannot
    // be read.
    if (const auto* v = tools::FindCI(j, "Cursor"); v && !v->is_null())
      cursor = v->get<std::string>();
    if (const auto* v = tools::FindCI(j, "Code"); v && !v->is_null()) code = v->get<int64_t>();
    if (const auto* v = tools::FindCI(j, "Success"); v && !v->is_null()) success = v->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    log.Error("getCursorFromRemote unmarshal resp fail logid:{}, err:{}, resp:{}", logid,
              tools::OneLine(e.what()), tools::OneLine(body));
    return Fail(e.what());
  }
  // HTTP 200 is not enough: the body has its own code and success flag. The cursor may still be
  // empty here; tryGetMetricByCursor turns that down.
  if (code == 200 && success) {
    log.Info("getCursorFromRemote succ logid:{}, req:{}, cursor:{}, start_at:{}, time_usage:{}",
             logid, RequestJson(req), cursor, tools::FormatLocalTime(sent),
             tools::SinceInMilliSeconds(sent, app));
    return cursor;
  }
  log.Error("getCursorFromRemote resp invalid logid:{}, resp:{}", logid, tools::OneLine(body));
  return Fail("getCursorFromRemote resp invalid");
}

// Makes one export call and gives the answer as a pointer, not a copy. The body and the decoder
// stay in call, which the next fetch uses again, so a caller must be done with an answer before it
// fetches another.
Result<const BEResponse*> fetchCore2019(const PullEnv& env, sdk::client::Client& client,
                                        const std::string& cursor, const std::string& logid,
                                        const obvMetricQueryDim& dim, ExportCall& call) {
  const Runtime& app = env.rt;
  auto& log = app.log();
  // Taken before the wait for a turn, so the logged times hold the pacer's delay as well as the
  // call.
  const auto start = app.clock->Now();
  bool ok = false;
  // The self-monitoring record, on every way out.
  struct SelfMon {
    const config::ObvConf& conf;
    const obvMetricQueryDim& dim;
    const Runtime& app;
    std::chrono::system_clock::time_point start;
    // A reference, so that the destructor sees the final value: false on each early return, true
    // once the answer has been accepted.
    const bool& ok;
    ~SelfMon() {
      if (!app.log().Enabled(logs::Level::Debug)) return;
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(app.clock->Now() - start).count();
      // Caught here because an exception that left a destructor would end the process.
      try {
        nlohmann::json rec = {{"K8sSelfMonLog",
                               {{"Uid", conf.credential.user_id},
                                {"Namespace", dim.Product.namespace_},
                                {"Metric", dim.Metric},
                                {"FunctionName", "batchGet5000"},
                                {"Success", ok ? "true" : "false"},
                                {"Value", std::to_string(ms)}}}};
        app.log().Debug("{}", rec.dump());
      } catch (const nlohmann::json::exception& e) {
        app.log().Error("fetchCore parse selfmon log fail err:{}", tools::OneLine(e.what()));
      }
    }
  } selfmon{env.conf, dim, app, start, ok};

  auto req = MonitorDataRequest(env, "BatchExport");
  req.QueryParams["Namespace"] = dim.Product.namespace_;
  req.QueryParams["Metric"] = dim.Metric;
  req.QueryParams["Cursor"] = cursor;
  req.QueryParams["Length"] = std::to_string(env.conf.serverconf.page_size);

  auto paced = CallInTurn(env, client, req);
  if (!paced) return Fail(ErrorKind::kStopped, "fetchCore req fail");
  auto& r = *paced;
  if (!r) {
    log.Error("fetchCore fail logid:{}, cursor:{}, req:{} resp:{} err:{}", logid, cursor,
              tools::OneLine(req.String()), tools::OneLine(r.error().Response().String()),
              tools::OneLine(r.error().Error()));
    // The client's error kind is passed on: fetchCoreWrapper builds its verdict from it, and that
    // decides whether the cursor survives.
    return Fail(r.error().Kind(), "fetchCore req fail");
  }
  if (r->GetHttpStatus() != 200) {
    log.Error("fetchCore http status not200 logid:{}, status:{}", logid, r->GetHttpStatus());
    return Fail("fetchCore httpCode not 200 fail");
  }
  // Moved out of the response, which ends with this function, into call, which the caller still
  // holds while it works on the answer.
  call.body = r->TakeHttpContent();
  auto decoded = call.decoder.Decode(call.body);
  if (!decoded) {
    log.Error("fetchCore unmarshal resp fail logid:{}, err:{}, resp:{}", logid, decoded.error(),
              tools::Excerpt(call.body));
    // A cut or garbled answer: the same cursor may be asked again (a pass counts the answers
    // that never decode).
    ++call.undecodable;
    return Fail(ErrorKind::kTransient, decoded.error().text());
  }
  const BEResponse* resp = *decoded;
  if (resp->Code == 200 && resp->Success) {
    log.Info(
        "fetchCore batchget succ requestid:{}, logid:{}, start_at:{}, time_usage:{}, data_cnt:{}, "
        "nextcursor:{}",
        resp->RequestID, logid, tools::FormatLocalTime(start),
        tools::SinceInMilliSeconds(start, app), resp->Length, resp->Cursor);
    ok = true;
    return resp;
  }
  log.Error("fetchCore batchget not200 logid:{}, code:{}, succ:{}, msg:{}, cursor:{}", logid,
            resp->Code, resp->Success, resp->Message, cursor);
  return Fail("fetchCore batchGet code not 200");
}

Result<const BEResponse*> fetchCoreWrapper(const PullEnv& env, sdk::client::Client& client,
                                           const obvMetricQueryDim& dim, const std::string& cursor,
                                           const std::string& logid, ExportCall& call) {
  const Runtime& app = env.rt;
  // Stays true only while every failed attempt was transient. Transient, permanent, transient
  // gives kPermanent, and the caller then drops the cursor.
  bool transient = true;
  // Counted per batch: call lives through a whole pass, and the caller compares this count with
  // the attempts of one fetch.
  call.undecodable = 0;
  bool stopped = false;
  auto answer = tools::CallWithRetry(
      DataCallRetry(false), *app.clock, std::stop_token(),
      [&](int attempt) -> tools::Attempt<const BEResponse*> {
        auto r = fetchCore2019(env, client, cursor, logid, dim, call);
        if (r) return *r;
        if (r.error().stopped()) {
          stopped = true;
          return std::unexpected(
              tools::AttemptFailure{std::move(r.error()), tools::AfterFailure::kGiveUp});
        }
        app.log().Error("fetchCoreWrapper failed retry:{}, logid:{}, cursor:{}, err:{}",
                        attempt + 1, logid, cursor, tools::StringfyError(r.error()));
        transient = transient && r.error().transient();
        return std::unexpected(
            tools::AttemptFailure{std::move(r.error()), tools::AfterFailure::kPause});
      });
  if (answer) return *answer;
  // A stop outranks the failures before it, so that an interrupted retry does not cost the cursor
  // its position.
  return Fail(stopped     ? ErrorKind::kStopped
              : transient ? ErrorKind::kTransient
                          : ErrorKind::kPermanent,
              "fetchCoreWrapper fail");
}

// One pass. True means that at least one batch came back, and the next pass may start at once;
// false makes fetchMetricLastInner pause first. state carries the count of undecodable passes from
// one pass to the next.
bool tryGetMetricByCursor(const PullEnv& env, const obvMetricQueryDim& dim,
                          const std::string& logid, PullTaskState& state,
                          selfmon::MetricTrack* track) {
  const Runtime& app = env.rt;
  auto& log = app.log();
  const auto pass_failed = [&](std::string_view what) {
    if (track != nullptr) track->PassFailed(what, tools::UnixSeconds(*app.clock));
  };
  auto client = env.clients.buildClient(true);
  if (!client) {
    log.Error("tryGetMetricByCursor build client fail logid:{}, err:{}", logid,
              tools::StringfyError(client.error()));
    pass_failed("build client fail: " + tools::StringfyError(client.error()));
    return false;
  }
  RewriteServiceEndpoint(env);
  // SaveProgress writes as its own only the keys that begin with "cursor:<identity>:", so the key
  // has to keep that form for the position to outlive the process.
  const std::string key = BuildKeyMetricCursor(getUniqueKeyForUserIdentityData(env.conf.credential),
                                               dim.Product.namespace_, dim.Metric);

  const auto stopped_line = [&] {
    log.Info("tryGetMetricByCursor stop by signal rcved logid:{}, at:{}", logid,
             tools::FormatLocalTime(app.clock->Now()));
  };

  auto first = getCursorWrapper(env, dim, **client, key, logid, track);
  if (!first && first.error().stopped()) {
    stopped_line();
    return false;
  }
  // Nothing is stored on this way out, so the cache entry stays as it was for the next pass.
  if (!first || first->empty()) {
    log.Error("tryGetMetricByCursor get cursor fail logid:{}, at:{}", logid,
              tools::FormatLocalTime(app.clock->Now()));
    pass_failed(first ? "Cursor: empty cursor" : "Cursor: " + tools::StringfyError(first.error()));
    return false;
  }
  std::string cursor = std::move(*first);
  ExportCall call;
  const std::string endpoint = tools::MaskUrlPassword(env.conf.remote_prom.endpoint);
  bool fetched = false;  // some batch came back

  for (;;) {
    // Also the start of the time that is taken off the wait at the end of the round, so parsing
    // and delivery count towards the period.
    const auto batch_start = app.clock->Now();
    auto resp = fetchCoreWrapper(env, **client, dim, cursor, logid, call);
    if (!resp && resp.error().stopped()) {
      // Stopped while waiting for its turn: the batch was not asked for.
      stopped_line();
      // A cursor opened in this pass is not in the cache yet; storing it lets a restart go on from
      // the same place.
      StoreCursor(env, key, cursor);
      return fetched;
    }
    if (!resp) {
      log.Error("tryGetMetricByCursor fetch data fail logid:{}, time_usage:{}", logid,
                tools::SinceInMilliSeconds(batch_start, app));
      // After transient failures the cursor still holds our position: keep it, so that the
      // next pass goes on from there instead of skipping what was recorded meanwhile. Answers
      // that never decode are not an outage: after a few passes the position is given up.
      bool keep = resp.error().transient();
      pass_failed("BatchExport: " + tools::StringfyError(resp.error()));
      selfmon::Reopen why = selfmon::Reopen::kRefused;
      // Equal only when each attempt of this fetch came back undecodable. One refused or failed
      // call among them makes it another kind of trouble, which resets the count below.
      if (call.undecodable == kExportAttempts) {
        // The count belongs to one cursor and starts again at 0 for another. It is raised before
        // the comparison, so the pass that reaches the limit is the one that drops the cursor.
        if (state.undecodable_cursor != cursor) state = {cursor, 0};
        if (++state.undecodable_passes >= kUndecodablePassLimit) {
          log.Error(
              "tryGetMetricByCursor drop undecodable cursor logid:{}, passes:{}, skipped "
              "cursor:{}",
              logid, state.undecodable_passes, cursor);
          keep = false;
          why = selfmon::Reopen::kUndecodable;
          state = {};
        }
      } else {
        state = {};
      }
      if (!keep && track != nullptr) track->Reopened(why);
      // An empty text marks the position as given up: the next pass finds it in the cache and
      // opens a new cursor.
      StoreCursor(env, key, keep ? cursor : std::string());
      return fetched;
    }
    fetched = true;
    // A decoded answer ends the series, so only passes that fail in a row add up.
    state = {};
    const BEResponse& answer = **resp;
    const std::string fetch_tu = tools::SinceInMilliSeconds(batch_start, app);

    const auto parse_start = app.clock->Now();
    auto points = cursorDataParse(env.parse, &answer, dim, app);
    const std::string parse_tu = tools::SinceInMilliSeconds(parse_start, app);

    const auto write_start = app.clock->Now();
    metrics_sender::BatchTally tally;
    const Status delivery =
        metrics_sender::writeMetricsToPrometheus(env.sink, points, dim, logid, app, &tally);
    const std::string write_tu = tools::SinceInMilliSeconds(write_start, app);

    log.Info(
        "tryGetMetricByCursor core logid:{}, fetch_len:{}, fetch_tu:{}, parse_len:{}, parse_tu:{}, "
        "write_len:{}, "
        "write_tu:{}, endpoint:{}",
        logid, answer.DataResults.size(), fetch_tu, points.size(), parse_tu, points.size(),
        write_tu, endpoint);

    // Only a stop holds the cursor back. After any other delivery error the batch is recorded as
    // refused and the cursor moves on below.
    if (delivery && delivery->stopped()) {
      // Not delivered: the cursor stays where it was, so a restart exports this batch again.
      stopped_line();
      StoreCursor(env, key, cursor);
      return true;
    }

    if (track != nullptr) {
      const int64_t now = tools::UnixSeconds(*app.clock);
      if (!delivery) {
        track->BatchDelivered(tally.sent, tally.duplicates, tally.invalid_names, tally.newest, now);
      } else {
        track->BatchRefused(tally.sent, tally.duplicates, tally.invalid_names, delivery->text(),
                            now);
      }
    }
    // Copied, because the answer belongs to call and the next fetch replaces it. Stored before the
    // stop check and the wait, so leaving from either keeps the new position.
    cursor = std::string(answer.Cursor);
    StoreCursor(env, key, cursor);
    // The empty cursor is already in the cache, so the next pass opens a new one. This pass did
    // bring a batch, hence true and no pause.
    if (cursor.empty()) {
      if (track != nullptr) track->Reopened(selfmon::Reopen::kEnded);
      log.Error("tryGetMetricByCursor batchget cursor empty stop logid:{}", logid);
      return true;
    }
    if (app.StopRequested()) {
      stopped_line();
      return true;
    }
    // No points means the export has caught up. While batches still bring points, the next one is
    // asked for without a wait.
    if (points.empty()) {
      log.Info("tryGetMetricByCursor get all data currently:{}", logid);
      auto period = tools::ParseInt(dim.Period);
      if (!period) {
        log.Error("tryGetMetricByCursor calc sleep period parse fail logid:{}, err:{}, cursor:{}",
                  logid, period.error(), cursor);
      } else {
        // Whole seconds, cut down: with period 60 and a round of 40.7 s, elapsed is 40 and the
        // wait 20 s.
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(app.clock->Now() - batch_start)
                .count();
        app.Sleep(std::chrono::seconds(BatchWaitSeconds(*period, elapsed)));
      }
    }
    if (app.StopRequested()) {
      stopped_line();
      return true;
    }
  }
}

void fetchMetricLastInner(const PullEnv& env, const std::string& logid,
                          const obvMetricQueryDim& dim, selfmon::MetricTrack* track) {
  const Runtime& app = env.rt;
  app.log().Info("fetchMetricLastInner logid:{}, dimension:{}, at:{}", logid, dim.Dimension,
                 tools::FormatLocalTime(app.clock->Now()));
  // Kept outside the loop, since the undecodable passes are counted across passes. The loop tests
  // for a stop only after a pass, so at least one pass is begun.
  PullTaskState state;
  do {
    // A pass that brought no batch (no client, no cursor, every export failed) waits before the
    // next, so that an answer that keeps failing at once cannot make the task spin.
    if (!tryGetMetricByCursor(env, dim, logid, state, track)) app.Sleep(kFailedPassPause);
  } while (!app.StopRequested());
  app.log().Info("fetchMetricLastInner stop logid:{}, at:{}", logid,
                 tools::FormatLocalTime(app.clock->Now()));
}

}  // namespace obv::metrics
