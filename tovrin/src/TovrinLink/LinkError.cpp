/*
 * Turns a link failure into its fixed Chinese message for the user; a value outside the enum gets
 * the same text as the invalid case.
 */
#include "TovrinLink/LinkError.hpp"

namespace tovrin {

std::string_view errorDescription(LinkError error)
{
    switch (error) {
    case LinkError::address:
        return "请输入可从互联网访问的 HTTPS 服务地址。";
    case LinkError::invitation:
        return "二维码无效，请扫描 Tovrin 设置中的配对码。";
    case LinkError::expired:
        return "配对码已过期，请在 Mac 上生成新码。";
    case LinkError::invalid:
        return "设备身份或消息无效。";
    case LinkError::storage:
        return "无法保存设备凭据，请检查本机钥匙串。";
    }
    return "设备身份或消息无效。";
}

}  // namespace tovrin
