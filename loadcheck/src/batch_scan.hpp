// Whole batches of records tested field by field in a few wide steps: whether every byte of a
// batch is of the kind its place in the record asks for (hex digits of the key, the separator,
// letters and spaces of the name, digits of the phone). Only a batch that passes can take the
// checker's short paths; any other goes record by record, which says what is wrong.
#pragma once

#include "checker.hpp"

namespace loadcheck {

// Whether the CPU can scan whole batches at once (AVX2); without it, every batch goes record by
// record.
bool batch_scan_available();

// Every byte of one full batch of `kind` (PUT_BATCH_BYTES or GET_BATCH_BYTES bytes at `batch`) is
// of its field's kind. Only when batch_scan_available().
bool batch_fields_ok(stream_kind kind, const char* batch);

}  // namespace loadcheck
