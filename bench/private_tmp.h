// The benchmark's own /tmp: the system's fixed paths live there, so a run
// must never meet a system that someone else runs.  Shared with the tests
// (testkit/tmp_namespace.h).
#pragma once

#include "tmp_namespace.h"

using testsys::inPrivateTmp;
using testsys::reexecInPrivateTmp;
using testsys::systemRunning;
