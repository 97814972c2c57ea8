// Reader of what the delegate layer takes from a package's seed document:
// the engine task id, the final file name and the piece checksums.
//
// Runs on the caller's thread; the caller owns the package record.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_XMLSEED_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_XMLSEED_H_

#include <string>

#include "vudoz2iderovuvdelegate/p2sp_xml.h"

namespace p2sp {

// Reads |text| into |package| (task_id_, file_name_, pieces_md5_). False
// when the text does not parse or a file name is neither empty nor one plain
// path component (base::IsPlainFileName), or when the package has a size and
// the seed's file has another or its piece checksums (32 hexadecimal digits
// each) are not one per piece of that size: such a seed is unreadable, and
// |package| is then unchanged. So the package's block bitmap, sized once its
// seed was read, is never longer than a quarter of the seed.
bool parse_seed(XmlParser& parser, const std::string& text, task_downloading* package);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_XMLSEED_H_
