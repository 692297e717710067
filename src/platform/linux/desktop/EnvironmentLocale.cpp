/*
 * Turns locale variables into language tags and uses them to choose between Chinese and English
 * texts. pick() and describeErrno() are static and build a temporary EnvironmentLocale from the
 * environment they are given, so each call looks the variables up afresh.
 */
#include "platform/linux/desktop/EnvironmentLocale.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string EnvironmentLocale::languageTag(const std::string& localeName) {
    // Cutting at the first dot or at sign drops codeset and modifier together: "sr_RS.UTF-8@latin"
    // becomes "sr-RS". With neither present, npos keeps the whole name.
    std::string tag = localeName.substr(0, localeName.find_first_of(".@"));
    for (char& c : tag) {
        if (c == '_')
            c = '-';
    }
    return tag;
}

std::vector<std::string> EnvironmentLocale::preferredLanguages() {
    std::vector<std::string> languages;
    if (auto list = env_("LANGUAGE"); list && !list->empty()) {
        size_t start = 0;
        while (start <= list->size()) {
            size_t end = list->find(':', start);
            if (end == std::string::npos)
                end = list->size();
            std::string tag = languageTag(list->substr(start, end - start));
            if (!tag.empty())
                languages.push_back(std::move(tag));
            start = end + 1;
        }
        // A list with nothing but empty entries, such as ":", falls through to the locale
        // variables.
        if (!languages.empty())
            return languages;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env_(name); value && !value->empty()) {
            std::string tag = languageTag(*value);
            if (!tag.empty())
                languages.push_back(std::move(tag));
            // The first variable that is not empty settles it, even if its tag came out empty;
            // later ones are not consulted.
            return languages;
        }
    }
    return languages;
}

std::string EnvironmentLocale::pick(const EnvironmentLookup& env, std::string_view zh,
                                    std::string_view en) {
    return std::string(prefersChinese(EnvironmentLocale(env).preferredLanguages()) ? zh : en);
}

std::string EnvironmentLocale::describeErrno(const EnvironmentLookup& env, int err) {
    struct Known {
        int code;
        const char* zh;
    };
    static constexpr Known known[] = {
        {EPERM, "不允许的操作"},     {ENOENT, "没有那个文件或目录"},
        {EACCES, "权限不够"},        {EEXIST, "文件已存在"},
        {EXDEV, "无效的跨设备链接"}, {ENOTDIR, "不是目录"},
        {EISDIR, "是一个目录"},      {ENOSPC, "设备上没有空间"},
        {EROFS, "只读文件系统"},     {EBUSY, "设备或资源忙"},
        {EIO, "输入/输出错误"},      {ENAMETOOLONG, "文件名过长"},
        {ENOTEMPTY, "目录非空"},     {ELOOP, "符号连接的层数过多"},
        {EMFILE, "打开的文件过多"},  {ENFILE, "系统中打开的文件过多"},
        {EDQUOT, "超出磁盘限额"},    {ENOMEM, "无法分配内存"},
    };
    if (prefersChinese(EnvironmentLocale(env).preferredLanguages())) {
        for (const Known& k : known) {
            if (k.code == err)
                return k.zh;
        }
        // A code outside the table still shows its number, so the cause can be looked up.
        return "系统错误 " + std::to_string(err);
    }
    // strerror follows the C library's current locale, not `env`.
    return std::strerror(err);
}

}  // namespace platform
