// The binding units, one per class and submodule, registered by module.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include "core/sam_labels.h"

namespace veltrax::py {

void bind_sam_header(nanobind::module_ &m);
void bind_sam_labels(nanobind::module_ &m); // the class, then merge_labels
void bind_sam_scan(nanobind::module_ &m);
void bind_sam_dataset(nanobind::module_ &m);
void bind_preprocessing(nanobind::module_ &m);
void bind_utils(nanobind::module_ &m);
void bind_io(nanobind::module_ &m);

/// Appends to the class docstring an index of its `_`-prefixed members (signature
/// and first docstring line each), which help() would otherwise leave out.
void document_private_members(nanobind::handle cls);

/// A relabel mapping from a dict whose keys and values are ints (64-bit) or
/// strs; anything else fails with std::bad_cast ("bad cast").
label_mapping label_mapping_from_dict(nanobind::dict mapping);

} // namespace veltrax::py
