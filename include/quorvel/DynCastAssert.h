#pragma once

#include <typeinfo>

#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/DynCastAssertNoT.h"

namespace Quorvel {

// The asserting down-cast: the cast result, or null after a report.
template <class Target, class Source>
Target* dynCastAssert(Source* in_pSource, const char* in_ptrName, const char* in_macroText, const char* in_file,
                      int in_line, const Logger& in_logger) {
  Target* result = dynamic_cast<Target*>(in_pSource);
  if (result)
    return result;
  if (in_pSource)
    DynCastAssertNoT::typeIdError(typeid(*in_pSource).name(), in_ptrName, in_file, in_line, in_logger);
  else
    DynCastAssertNoT::nullBaseError(in_ptrName, in_file, in_line, in_logger);
  const std::string text = std::string(in_macroText) + " != 0";
  Assertion(false, text.c_str(), &in_logger, in_file, in_line);
  return nullptr;
}

} // namespace Quorvel

// An expression: the source pointer cast to TargetType*, or null after a
// report naming the pointer and the invocation, e.g.
//   const T* pT = QUORVEL_DYNCAST_ASSERT(const T, pEvent);
#define QUORVEL_DYNCAST_ASSERT(TargetType, sourcePtr)                                              \
  (::Quorvel::dynCastAssert<TargetType>((sourcePtr), #sourcePtr,                                   \
                                        "QUORVEL_DYNCAST_ASSERT(" #TargetType ", " #sourcePtr ")", \
                                        __FILE__, __LINE__, ::Quorvel::DynCastAssertNoT::getLogger()))
