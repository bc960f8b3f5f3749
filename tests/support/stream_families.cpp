// SPDX-License-Identifier: BSD-3-Clause
// Every test program streams as a program of the whole library does: the annotation records and the class
// rules, which their layers register before they stream them, are in the registry from the start.
#include "document/query_rules.h"
#include "overlay/tag_record.h"

namespace {

const bool g_registered = [] {
    quadrel::useAnnotationStreams();
    quadrel::useRuleStreams();
    return true;
}();

} // namespace
