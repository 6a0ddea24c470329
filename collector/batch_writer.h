#pragma once

// Moved to collector/ingest/; this name stays until the HTTP front includes the new one.
#include "collector/ingest/batch_writer.h"
