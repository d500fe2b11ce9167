// Per-namespace descriptors of the describe answers: where the instance list is, which keys
// give an instance's id, region, name, resource group, tags and extra labels, how the key of
// its description item is formed, and how the answer's total and request id are read. The rows
// are the answer forms of the namespace catalogue; the decoder (desc_record.h) and the generic
// writer (writers.h) are driven by them; only the behaviours a row cannot express are named by
// `special`. Constant data; safe from any task.
#pragma once

#include <string_view>

#include "utils/namespace/catalogue.h"

namespace obv::descinfo {

using nmsp::ExtraCopy;
using nmsp::FieldSpec;
using nmsp::FieldType;
using nmsp::KeyForm;
using nmsp::Path;
using nmsp::RegionFrom;
using nmsp::Special;
using nmsp::TotalRule;
using NamespaceDescriptor = nmsp::DescribeAnswer;

// The descriptor of a namespace, or nullptr for a namespace without describe answer.
const NamespaceDescriptor* FindDescriptor(std::string_view ns);

}  // namespace obv::descinfo
