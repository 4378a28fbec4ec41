// The vorlan command line: vorlan [--salvage] <demo> [<pak>], vorlan --list <demo>|<pak>
#pragma once

#include "vorlan.h"

// The level demos of the run, cleared at its start.
extern marathon_demo marathon[MARATHON_CAPACITY];
