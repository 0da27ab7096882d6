/*
 * Each model hands its borrowed event to writeRecord, which appends to the caller's string; the
 * static type of event_ is what tells one record type from another.
 */
#include "model/activity_models.h"

#include "model/record_writer.h"

namespace vexol::model {

void KernelEventModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void MemcpyEventModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void MemsetEventModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void ApiEventModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void ProfileSampleModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void PerfMetricModel::appendJson(std::string& out) const { writeRecord(out, event_); }

}  // namespace vexol::model
