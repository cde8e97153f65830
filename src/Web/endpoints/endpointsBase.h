// TEndpointsBase: the common base of the endpoint classes, and the pieces every
// handler shares: the handler frame (request id first, the event set on every
// way out, the method check), access to the core, and the readers of request
// members.
//
// A handler built on RunHandler raises ENotSupportedError (empty message) for
// a method it does not take, before it parses anything or calls the core.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "Core/AppIntf.h"
#include "Platform/Json.h"
#include "Web/serverTypes.h"

namespace kelto {

class TEndpointsBase {
 public:
  TEndpointsBase() = default;
  virtual ~TEndpointsBase() = default;
  TEndpointsBase(const TEndpointsBase&) = delete;
  TEndpointsBase& operator=(const TEndpointsBase&) = delete;

 protected:
  // The frame of a handler: sets ReqID, checks the method, runs AWork (which
  // returns the JSON answer), then sets Code 200 and Response. AEvent is set
  // on every way out, a raised failure included.
  template <typename TWork>
  static void RunHandler(const std::string& AReqID, TEvent& AEvent, THTTPCommandType AComType,
                         std::initializer_list<THTTPCommandType> AMethods, TEndpointResponse& AResult,
                         TWork&& AWork) {
    AResult.ReqID = AReqID;
    TEventSetter done(AEvent);
    CheckMethod(AComType, AMethods);
    std::string answer = AWork();
    AResult.Code = 200;
    AResult.Response = std::move(answer);
  }

  // Raises ENotSupportedError with an empty message unless AComType is listed.
  static void CheckMethod(THTTPCommandType AComType, std::initializer_list<THTTPCommandType> AMethods);

  // The process-wide core; a missing core (start-up or shut-down) is an
  // internal failure, raised, never dereferenced.
  static std::shared_ptr<IAppCore> RequireAppCore();

 private:
  class TEventSetter {
   public:
    explicit TEventSetter(TEvent& AEvent) : FEvent(AEvent) {}
    ~TEventSetter() { FEvent.SetEvent(); }
    TEventSetter(const TEventSetter&) = delete;
    TEventSetter& operator=(const TEventSetter&) = delete;

   private:
    TEvent& FEvent;
  };
};

// Reads a text member: a JSON string gives its value, a JSON number its text
// as written. False when the member is missing, of another kind, or AObject is
// not an object. Of two members with the same name the first counts.
bool ReadJsonText(const TJsonValue& AObject, std::string_view AName, std::string& AValue);

// Reads a whole number 0..18446744073709551615: a JSON integer, or a JSON
// string of decimal digits only. False otherwise (a fraction, an exponent, a
// sign, an overflow, any other kind).
bool ReadJsonUInt64(const TJsonValue& AObject, std::string_view AName, uint64_t& AValue);

}  // namespace kelto
