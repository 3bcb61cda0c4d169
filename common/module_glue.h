// What the package's three httpd modules share in their glue: message numbers, the command-table cast,
// the package version.
#ifndef QUENLO_MODULE_GLUE_H
#define QUENLO_MODULE_GLUE_H

#include "http_config.h"

#include "package_version.h"

// The number of one error-log message, first in the message the way httpd writes its own APLOGNO:
//     ap_log_error(APLOG_MARK, APLOG_ERR, status, s, QNLNO(02001) "cannot ...");
// writes "QNL02001: cannot ...". Every number is used once and listed in docs/messages.md; the
// ranges: mod_quenlo 00001-00999, its channels and broker 01000-01999, mod_varnel 02000-02999,
// mod_tessik 03000-03999.
#define QNLNO(n) "QNL" #n ": "

// How a glue file that logs is laid out under C++, where httpd's log index must be declared before
// the first APLOG_MARK and may be defined once only:
//     extern "C" { APLOG_USE_MODULE(varnel); }           // at the top
//     ...
//     namespace module_record {                          // at the bottom: the namespace keeps the
//     extern "C" {                                       // record's own log-index constant apart
//     QUENLO_MODULE_EXPORT AP_DECLARE_MODULE(varnel) = {  // from the one above
//         STANDARD20_MODULE_STUFF, ...
//     };
//     }
//     }
#define QUENLO_MODULE_EXPORT __attribute__((visibility("default")))

namespace quenlo_glue {

// httpd's command table takes every directive setter through one untyped function pointer; the cast
// goes through void(*)(), the generic function pointer type, which the compiler accepts.
template <typename Function>
cmd_func as_command(Function function) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quenlo_glue

#endif  // QUENLO_MODULE_GLUE_H
