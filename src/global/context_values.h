// The values that travel in a Context, declared in this one place.
//
// Each slot names the type it holds; a context stores a shared reference to
// a value of that type. To add a value, forward-declare its type below (or
// include a light header) and append one line to VYRO_CONTEXT_SLOTS. The
// owning package offers the typed readers and writers (WithX / XFromContext)
// on top of Context::With<Slot::X> and Context::Find<Slot::X>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rowsmith {
class DB;
}
namespace vyro::timing {
class Timers;
}
namespace vyro::baseconfig {
class PluginList;
class BaseConfig;
}  // namespace vyro::baseconfig
namespace vyro::event {
class EventSettings;
}
namespace vyro::api::objecttype {
class ObjecttypeList;
}
namespace vyro::api::pool {
class PoolList;
}
namespace vyro::api::tag {
class TagList;
}
namespace vyro::api::transition {
class TransitionList;
}
namespace vyro::api::acl {
class Session;
class User;
class UserList;
class GroupList;
class Rights;
}  // namespace vyro::api::acl
namespace vyro::api::acl::userT {
class User;
}
namespace vyro::systemconfig {
class Config;
}
namespace vyro::oauth {
class BrowserClient;
}

namespace vyro::global {

class Logger;
// The set of transactions a request has open (database connection code).
class TxTrackerMap;

// The client's IP address in its 4- or 16-byte form.
using IPAddr = std::vector<uint8_t>;

// X(slot name, value type). Order is free; names are unique.
#define VYRO_CONTEXT_SLOTS(X)                                                \
  /* the database handle or open transaction that all SQL of the run uses */ \
  X(TX, ::rowsmith::DB)                                                      \
  /* the run's logger */                                                     \
  X(Logger, ::vyro::global::Logger)                                          \
  /* the run's timer list */                                                 \
  X(Timers, ::vyro::timing::Timers)                                          \
  X(PluginList, ::vyro::baseconfig::PluginList)                              \
  X(EventSettings, ::vyro::event::EventSettings)                             \
  X(BaseConfig, ::vyro::baseconfig::BaseConfig)                              \
  X(ObjecttypeList, ::vyro::api::objecttype::ObjecttypeList)                 \
  X(PoolList, ::vyro::api::pool::PoolList)                                   \
  X(TagList, ::vyro::api::tag::TagList)                                      \
  X(TransitionList, ::vyro::api::transition::TransitionList)                 \
  /* the session's user in its small form */                                 \
  X(SessionUser, ::vyro::api::acl::userT::User)                              \
  X(Session, ::vyro::api::acl::Session)                                      \
  /* the request's access token */                                           \
  X(AccessToken, ::std::string)                                              \
  X(UserList, ::vyro::api::acl::UserList)                                    \
  X(GroupList, ::vyro::api::acl::GroupList)                                  \
  /* the system rights */                                                    \
  X(Rights, ::vyro::api::acl::Rights)                                        \
  /* the instance record of the system configuration */                      \
  X(SystemConfig, ::vyro::systemconfig::Config)                              \
  /* the run's tracker of open transactions */                               \
  X(TxTracker, ::vyro::global::TxTrackerMap)                                 \
  X(BrowserClient, ::vyro::oauth::BrowserClient)                             \
  /* API-to-record conversions skip their API errors */                      \
  X(SkipApiErrors, bool)                                                     \
  /* the client's IP address */                                              \
  X(IPAddr, ::vyro::global::IPAddr)                                          \
  /* the environment name given to LogContext */                             \
  X(LogEnv, ::std::string)                                                   \
  /* the user that an administrator inspects */                              \
  X(InspectUser, ::vyro::api::acl::User)

}  // namespace vyro::global
