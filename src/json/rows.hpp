#pragma once

// Everything that reads and keeps tabular answers: the row lists, their
// decoder and the field decoders of the small objects around them.

#include "json/object_fields.hpp"
#include "json/row_decoder.hpp"
#include "json/row_list.hpp"
