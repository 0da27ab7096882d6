/*
 * Both records are rendered by writeRecord from their layout tables, straight into the caller's
 * buffer.
 */
#include "model/overhead_models.h"

#include "model/record_writer.h"

namespace vexol::model {

void MonitorOverheadModel::appendJson(std::string& out) const { writeRecord(out, event_); }
void SessionOptionsModel::appendJson(std::string& out) const { writeRecord(out, event_); }

}  // namespace vexol::model
