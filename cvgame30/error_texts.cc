#include "cvgame30/error_texts.h"

#include <errno.h>
#include <sys/wait.h>

#include <QDir>
#include <QFileInfo>

#include "cvgame30/program_folder.h"
#include "platform/look_program.h"

namespace {

// The ways on that the program offers, each named once.
// The row's "安装游戏" is there until the program ends (completed downloads
// are not kept across a restart); the library's "下载" installs from the
// kept package before and after a restart.
const char kReinstallFromMyGames[] =
    "在“我的游戏”中点击该游戏的“安装游戏”（或在游戏库中点击“下载”）重新安装";
// The same, shortest, where the cause takes most of the window.
const char kReinstallFromLibrary[] = "在游戏库中点击该游戏的“下载”重新安装";
// An installed game: its row's update button, the only way to its full
// package (the library's "下载" is disabled for it).
const char kReinstallTheUpdate[] = "在“我的游戏”中点击该游戏的“更新游戏”重新安装";
// A game whose row waits for its own setup: the library's "下载" extracts
// again, the row's start button opens the folder of the earlier extraction.
const char kExtractAgain[] = "在游戏库中点击该游戏的“下载”重新解压";
const char kEarlierExtractionKept[] =
    "之前解压的游戏仍在原目录中，在“我的游戏”中点击该游戏的开始按钮即可打开。";
// A game whose row waits for the setup its installer opened: nothing was
// extracted; the library's "下载" runs the installer again, the row's start
// button opens its folder.
const char kRunInstallerAgain[] = "在游戏库中点击该游戏的“下载”重新运行安装程序";
const char kEarlierInstallerKept[] =
    "在“我的游戏”中点击开始按钮可打开安装程序所在的目录。";
const char kRepatchFromMyGames[] = "在“我的游戏”中点击该游戏的“更新游戏”重新更新";
const char kDownloadFromLibrary[] = "在游戏库中点击该游戏的“下载”";
const char kAskService[] = "请点击主窗口上方的“客服”联系客服。";

const char kFolderNotWritable[] =
    "下载目录没有写入权限（只读或属于其他用户），请在“设置”中选择一个可以写入的目录。";
const char kDiskFull[] =
    "下载目录所在磁盘空间不足，请清理磁盘空间或在“设置”中选择其他目录。";

// What a package server answered in place of the game's file: the server,
// not the user's network, is the cause.
const char kServerDataDamaged[] =
    "服务器上的游戏文件已损坏，下载已暂停。这不是您的网络问题，"
    "请稍后在“我的游戏”中点击开始继续下载。";
const char kServerErrorStatus[] =
    "游戏服务器出错（%1），正在重试。这不是您的网络问题，"
    "服务器恢复后下载会自动继续。";

struct ErrorSentence {
  p2sp::p2sp_error err;
  const char* text;
};

// Every code the delegate layer reports; 21 and 22 depend on the folder.
const ErrorSentence kErrorSentences[] = {
    // A download callback with no download and no error.
    {p2sp::p2sp_err_ok, "下载任务没有建立，请稍后重试。"},
    {p2sp::p2sp_err_cancelled, "操作已取消。"},
    {p2sp::p2sp_err_config_xml, "下载配置文件无法读取，请重新安装客户端后再试。"},
    {p2sp::p2sp_err_http_get, "无法连接游戏服务器，请检查网络连接后重试。"},
    {p2sp::p2sp_err_xml_parse, "游戏服务器返回的游戏信息无法识别，请稍后重试。"},
    {p2sp::p2sp_err_seed_parse, "游戏的下载信息已损坏，请稍后重试。"},
    {p2sp::p2sp_err_missing_default, "客户端缺少默认下载配置，请重新安装客户端。"},
    {p2sp::p2sp_err_engine_missing, "下载组件缺失，请重新安装客户端。"},
    {p2sp::p2sp_err_engine_load, "下载组件无法加载，请重新安装客户端。"},
    {p2sp::p2sp_err_engine_export, "下载组件版本不符，请重新安装客户端。"},
    {p2sp::p2sp_err_no_update_path,
     "服务器上没有能从游戏当前版本升级的更新包。请删除游戏目录后，在游戏库中点击该游戏的"
     "“下载”下载完整版本。"},
    {p2sp::p2sp_err_no_pre_package, "该游戏暂时没有预下载包，请稍后再试。"},
    {p2sp::p2sp_err_download_setup, "下载任务无法建立，请稍后重试。"},
    {p2sp::p2sp_err_no_game, "游戏列表中没有这个游戏，请重新启动客户端后再试。"},
    // The library's "下载" is disabled for an installed game: its update is
    // downloaded again through its row's "更新游戏".
    {p2sp::p2sp_err_no_download,
     "这个下载任务已不存在，请在游戏库中点击该游戏的“下载”重新下载（已安装游戏的更新请在"
     "“我的游戏”中点击该游戏的“更新游戏”）。"},
    {p2sp::p2sp_err_seed_download,
     "无法从服务器取得游戏的下载信息，请检查网络连接后重试。"},
    {p2sp::p2sp_err_index_download,
     "无法从服务器取得游戏的版本信息，请检查网络连接后重试。"},
    {p2sp::p2sp_err_download_exists, "这个游戏已在下载，请在“我的游戏”中查看。"},
    {p2sp::p2sp_err_up_to_date, "游戏已是最新版本，不需要下载。"},
    {p2sp::p2sp_err_save_dir_missing,
     "下载目录不存在且无法创建，请在“设置”中选择其他下载目录。"},
    {p2sp::p2sp_err_reserved_23, "下载出现内部错误，请重新启动客户端后再试。"},
    {p2sp::p2sp_err_http_download, "从服务器下载游戏文件失败，请检查网络连接后重试。"},
    {p2sp::p2sp_err_queued, "下载任务正在排队，其他任务完成后会自动开始。"},
    {p2sp::p2sp_err_save_dir_lost,
     "下载目录已不存在，下载已暂停。请恢复下载目录后在“我的游戏”中继续下载。"},
    {p2sp::p2sp_err_save_dir_not_writable,
     "下载目录无法写入（只读或没有权限），下载已暂停。请恢复目录的写入权限后在“我的游戏”"
     "中继续下载。"},
    {p2sp::p2sp_err_save_dir_io_error,
     "下载目录所在的磁盘读写出错（磁盘故障或网络共享断开），下载已暂停。请检查磁盘或网络"
     "连接后在“我的游戏”中继续下载。"},
    {p2sp::p2sp_err_file_in_use,
     "下载的游戏文件正被其他程序使用，下载已暂停。请关闭使用该文件的程序后在“我的游戏”"
     "中继续下载。"},
    {p2sp::p2sp_err_file_too_large,
     "游戏文件大于下载目录所在磁盘的格式允许的单个文件大小（FAT32 格式的磁盘不能保存"
     "超过 4 GB 的文件），下载已暂停。请在“设置”中选择其他格式（如 NTFS、ext4）的磁盘上"
     "的目录后重新下载。"},
    // The program's own limit (EMFILE) is the usual one: closing other
    // programs does not raise it, a restart frees what the program held.
    // The package file, or the connection for the game's download
    // information, could not be opened.
    {p2sp::p2sp_err_too_many_open_files,
     "客户端打开的文件数已达上限（或系统中打开的文件过多），"
     "无法打开下载所需的文件或连接，下载已暂停。"
     "请重新启动客户端后在“我的游戏”中继续下载；"
     "仍出现时，请提高每个程序可打开的文件数上限（ulimit -n）或关闭一些程序。"},
    {p2sp::p2sp_err_out_of_memory,
     "系统内存不足，无法创建下载的游戏文件，下载已暂停。请关闭一些程序后在“我的游戏”中"
     "继续下载。"},
    {p2sp::p2sp_err_path_link_loop,
     "下载文件的路径中有循环的符号链接（链接最终指向自身），无法打开，下载已暂停。请修正"
     "该链接或在“设置”中选择其他下载目录。"},
    {p2sp::p2sp_err_file_gone,
     "已下载的部分已不在下载目录中（它所在的磁盘可能已移除或已卸载），下载已暂停。请恢复"
     "该磁盘后在“我的游戏”中继续下载；点击开始将从头重新下载。"},
    {p2sp::p2sp_err_file_replaced,
     "下载目录中正在下载的游戏文件已被其他文件替换，下载已暂停。在“我的游戏”中点击开始"
     "将检查该文件，与游戏不符的部分会重新下载。"},
    {p2sp::p2sp_err_save_dir_not_answering,
     "下载目录没有响应（它所在的磁盘或网络共享可能暂时无法访问），下载已暂停，"
     "已下载的部分仍保留在目录中。请检查磁盘或网络连接后在“我的游戏”中继续下载。"},
    {p2sp::p2sp_err_download_list_not_saved,
     "下载列表无法保存（程序目录下的 config 目录只读、没有权限或已不存在），"
     "重新启动客户端后正在进行的下载将不在列表中。请恢复该目录的写入权限。"},
};

// A new download whose add failed on its file or folder was dropped: the
// cause, then what to do before the way to download again.
struct AddFailureSentence {
  p2sp::p2sp_error err;
  const char* cause;   // ends with "，"
  const char* remedy;  // what to do first, to follow "请"
};
const AddFailureSentence kAddFailureSentences[] = {
    {p2sp::p2sp_err_save_dir_lost, "下载目录已不存在，",
     "恢复下载目录或在“设置”中选择其他目录"},
    {p2sp::p2sp_err_save_dir_not_writable, "下载目录无法写入（只读或没有权限），",
     "恢复目录的写入权限或在“设置”中选择其他目录"},
    {p2sp::p2sp_err_save_dir_io_error,
     "下载目录所在的磁盘读写出错（磁盘故障或网络共享断开），", "检查磁盘或网络连接"},
    {p2sp::p2sp_err_file_in_use, "下载的游戏文件正被其他程序使用，",
     "关闭使用该文件的程序"},
    {p2sp::p2sp_err_file_too_large,
     "游戏文件大于下载目录所在磁盘的格式允许的单个文件大小（FAT32 格式的磁盘不能保存"
     "超过 4 GB 的文件），",
     "在“设置”中选择其他格式（如 NTFS、ext4）的磁盘上的目录"},
    {p2sp::p2sp_err_too_many_open_files,
     "客户端打开的文件数已达上限（或系统中打开的文件过多），"
     "无法打开下载所需的文件或连接，",
     "重新启动客户端（仍出现时提高每个程序可打开的文件数上限 ulimit -n 或关闭一些程序）"},
    {p2sp::p2sp_err_out_of_memory, "系统内存不足，无法创建下载的游戏文件，",
     "关闭一些程序"},
    {p2sp::p2sp_err_path_link_loop,
     "下载文件的路径中有循环的符号链接（链接最终指向自身），无法打开，",
     "修正该链接或在“设置”中选择其他下载目录"},
};
// The way to download again after a dropped add: the library's "下载", or
// an installed game's "更新游戏" (its "下载" is disabled).
const char kDownloadAgain[] =
    "在游戏库中点击该游戏的“下载”重新下载（已安装游戏的更新请在“我的游戏”中点击该游戏的"
    "“更新游戏”）";

// The way on of |way_on|, to follow "可", "请" or "后".
QString Reinstall(InstallWayOn way_on) {
  switch (way_on) {
    case InstallWayOn::kInstallGame:
      return QString(kReinstallFromMyGames);
    case InstallWayOn::kUpdateGame:
      return QString(kReinstallTheUpdate);
    case InstallWayOn::kOwnInstaller:
      return QString(kExtractAgain);
    case InstallWayOn::kInstallerAgain:
      return QString(kRunInstallerAgain);
  }
  return QString(kReinstallFromMyGames);
}

// The shortest way on of |way_on|.
QString ShortReinstall(InstallWayOn way_on) {
  return way_on == InstallWayOn::kInstallGame ? QString(kReinstallFromLibrary)
                                              : Reinstall(way_on);
}

// What a text that named the way on of |way_on| adds at its end.
QString AfterReinstall(InstallWayOn way_on) {
  switch (way_on) {
    case InstallWayOn::kOwnInstaller:
      return QString(kEarlierExtractionKept);
    case InstallWayOn::kInstallerAgain:
      return QString(kEarlierInstallerKept);
    case InstallWayOn::kInstallGame:
    case InstallWayOn::kUpdateGame:
      break;
  }
  return QString();
}

// How a program that ended without the game ended: "退出代码 n", or the
// signal that ended it.
QString ProgramEndText(int wait_status) {
  if (WIFSIGNALED(wait_status))
    return QString("被信号 %1 终止").arg(WTERMSIG(wait_status));
  return QString("退出代码 %1").arg(WEXITSTATUS(wait_status));
}

// The sentence for an installer or the patcher that ended while the game was
// then not found installed.
QString NotInstalledText(const InstallOutcome& outcome, InstallWayOn way_on) {
  return QString(
             "安装程序 %1 已结束（%2），但游戏没有安装好。请确认目标磁盘空间充足且可以"
             "写入，然后")
             .arg(QFileInfo(outcome.program).fileName(),
                  ProgramEndText(outcome.wait_status)) +
         Reinstall(way_on) + "。";
}

}  // namespace

QString LookProgramMissingText() {
  return QString(
             "客户端的辅助程序 %1 缺失或已损坏（可能被删除或安装不完整），"
             "无法检查目录或启动程序。\n请重新安装客户端后再试。")
      .arg(QString(platform::kLookProgramName));
}

QString ResourceFileMissingText() {
  return QString(
      "客户端的资源文件 resource.rcc 缺失或无法读取（可能被删除、没有读取权限或安装"
      "不完整），客户端无法启动。\n请重新安装客户端。");
}

QString DescriptorLimitTooLowText(long limit, long least) {
  return QString(
             "每个程序可打开的文件数上限（ulimit -n）为 %1，低于客户端所需的 %2，"
             "客户端无法启动。\n请将该上限提高到 %2 以上"
             "（例如 ulimit -n 1024）后重新启动客户端。")
      .arg(limit)
      .arg(least);
}

bool IsPackageFileError(p2sp::p2sp_error err) {
  return err == p2sp::p2sp_err_file_create || err == p2sp::p2sp_err_reserved_22;
}

QString P2spErrorText(p2sp::p2sp_error err, bool folder_writable) {
  if (IsPackageFileError(err))
    return QString(folder_writable ? kDiskFull : kFolderNotWritable);
  // The folder is not the cause: the program's own look program is.
  if (err == p2sp::p2sp_err_look_program_missing)
    return LookProgramMissingText();
  for (const ErrorSentence& sentence : kErrorSentences) {
    if (sentence.err == err)
      return QString(sentence.text);
  }
  return QString("出现未知错误（代码%1），请重新启动客户端后再试。")
      .arg(static_cast<int>(err));
}

QString InitializeFailureText(p2sp::p2sp_error err) {
  switch (err) {
    case p2sp::p2sp_err_ok:
    case p2sp::p2sp_err_cancelled:
      return QString();
    // The configuration, the game list or an index did not come, or came as
    // something else.
    case p2sp::p2sp_err_config_xml:
    case p2sp::p2sp_err_http_get:
    case p2sp::p2sp_err_xml_parse:
    case p2sp::p2sp_err_index_download:
      return QString(
          "无法连接游戏服务器，客户端无法启动。\n请检查网络连接后重新启动客户端。\n"
          "网络正常时请稍后再试。");
    // The program had no descriptor left to connect for the catalogue or to
    // start the engine: the network is not the cause, nor the install, and
    // the limit is the program's own.
    case p2sp::p2sp_err_too_many_open_files:
      return QString(
          "客户端打开的文件数已达上限，"
          "客户端无法启动（这不是网络问题）。\n"
          "请重新启动客户端；仍出现时请提高每个程序可打开的文件数上限"
          "（ulimit -n）或关闭一些程序。");
    default:
      break;
  }
  return QString("客户端无法启动：") + P2spErrorText(err, true);
}

QString P2spErrorText(p2sp::p2sp_error err, FolderLook folder) {
  if (IsPackageFileError(err) && folder == FolderLook::kNoLookProgram)
    return LookProgramMissingText();
  return P2spErrorText(err, folder == FolderLook::kWritable);
}

QString ExtractFailureText(ExtractResult result) {
  switch (result) {
    case ExtractResult::kDone:
      return QString();
    case ExtractResult::kStopped:
      return QString("解压已停止，已写入的文件保留在目标目录中。");
    case ExtractResult::kNoSpace:
      return QString("目标磁盘空间不足。");
    case ExtractResult::kNotWritable:
      return QString("目标目录无法写入（只读或没有权限）。");
    case ExtractResult::kDamaged:
      return QString("安装包已损坏或无法读取，需要删除后重新下载。");
  }
  return QString();
}

QString InstallFailureText(InstallEnd end) {
  InstallOutcome outcome;
  outcome.end = end;
  return InstallFailureText(outcome);
}

QString InstallFailureText(const InstallOutcome& outcome, InstallWayOn way_on) {
  const bool patch = outcome.patch_run;
  if (patch)
    way_on = InstallWayOn::kUpdateGame;
  const QString again = Reinstall(way_on);
  // The sentences that name the way on of a first install end with what it
  // adds.
  const QString after = AfterReinstall(way_on);
  switch (outcome.end) {
    case InstallEnd::kDone:
      return QString();
    case InstallEnd::kCancelled:
      return QString("没有选择安装目录，安装已取消。可") + again + "。" + after;
    case InstallEnd::kStopped:
      if (patch)
        return QString("更新已停止。可") + kRepatchFromMyGames + "。";
      return QString("安装已停止。可") + again + "。" + after;
    case InstallEnd::kNotWritable:
      return ExtractFailureText(ExtractResult::kNotWritable) + "请" + again +
             QString("，并选择其他目录。") + after;
    case InstallEnd::kNoSpace:
      return ExtractFailureText(ExtractResult::kNoSpace) + "请清理磁盘空间后" + again +
             QString("，或重新安装时选择其他目录。") + after;
    case InstallEnd::kDamaged:
      return ExtractFailureText(ExtractResult::kDamaged);
    case InstallEnd::kPackageMissing:
      if (patch)
        return QString(
            "下载的更新包已不在下载目录中，正在重新下载，下载完成后会自动更新。");
      return QString(
          "下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。");
    case InstallEnd::kPackageMismatch:
      if (patch)
        return QString("下载的更新包与游戏当前的版本不符。请") + kRepatchFromMyGames +
               QString("，下载适合的更新包。");
      if (way_on == InstallWayOn::kUpdateGame)
        return QString(
            "下载的安装包不是游戏当前版本的（服务器上的游戏已更新）。请在“我的游戏”中"
            "点击该游戏的“更新游戏”下载当前版本。");
      return QString("下载的安装包不是游戏当前版本的（服务器上的游戏已更新）。请") +
             kDownloadFromLibrary +
             QString("下载当前版本；旧的下载可在“我的游戏”中删除。");
    case InstallEnd::kNotInstallable:
      if (patch)
        return QString("更新包的文件名无效，无法运行。") + kAskService;
      return QString("安装包既不是压缩包也不是可以运行的安装程序，无法安装。") +
             kAskService;
    case InstallEnd::kInstallerFailed:
      return QString("安装程序没有在规定的时间内结束（它可能仍在运行）。请等它结束后") +
             again + "。" + after;
    case InstallEnd::kNotStarted:
      return StartFailureText(patch ? ProgramRole::kPatch : ProgramRole::kInstaller,
                              outcome.start, outcome.program, way_on);
    case InstallEnd::kNotInstalled:
      return NotInstalledText(outcome, way_on) + after;
    case InstallEnd::kNoLookProgram:
      return LookProgramMissingText();
  }
  return QString();
}

QString P2spAddFailureText(p2sp::p2sp_error err, FolderLook folder) {
  for (const AddFailureSentence& sentence : kAddFailureSentences) {
    if (sentence.err == err) {
      return QString(sentence.cause) + QString("下载任务没有建立。请") + sentence.remedy +
             QString("后") + kDownloadAgain + QString("。");
    }
  }
  return P2spErrorText(err, folder);
}

QString DownloadFolderUnusableText(const QString& folder, int mkdir_errno) {
  const char* cause = nullptr;
  switch (mkdir_errno) {
    case ENOENT:
      cause = "无法创建下载目录 %1：它的上级目录不存在。";
      break;
    case EACCES:
    case EPERM:
      cause = "无法创建下载目录 %1：没有在它的上级目录中创建目录的权限。";
      break;
    case EROFS:
      cause = "无法创建下载目录 %1：它所在的磁盘是只读的。";
      break;
    case EEXIST:
    case ENOTDIR:
      cause = "无法创建下载目录 %1：路径上已有同名的文件。";
      break;
    case ENOSPC:
    case EDQUOT:
      cause = "无法创建下载目录 %1：磁盘空间不足。";
      break;
    default:
      cause = "无法创建下载目录 %1（错误代码%2）。";
      break;
  }
  QString text = QString(cause).arg(QDir::toNativeSeparators(folder));
  if (text.contains("%2"))
    text = text.arg(mkdir_errno);
  return QString("您的文件下载目录不可用，请重新选择保存路径") + '\n' + text;
}

QString ServerAnswerText(const p2sp::server_answer& answer) {
  if (answer.bad_data_)
    return QString(kServerDataDamaged);
  if (answer.http_code_ > 0)
    return QString(kServerErrorStatus).arg(answer.http_code_);
  return QString();
}

QString PackageStillMissingText(bool patch, InstallWayOn way_on) {
  const QString head = QString(patch ? "下载的更新包" : "下载的安装包") +
                       QString(
                           "已不在下载目录中，重新下载后仍然找不到。请确认下载目录可以"
                           "访问，然后");
  // An installed game's row offers no delete, and its update finds the same
  // completed download again until the program starts anew.
  if (patch || way_on == InstallWayOn::kUpdateGame)
    return head +
           QString("重新启动客户端，在“我的游戏”中点击该游戏的“更新游戏”重新下载。");
  return head + QString("在“我的游戏”中删除该游戏的下载，再重新下载。");
}

QString DamagedPackageQuestion() {
  return QString("游戏安装失败！\n") + ExtractFailureText(ExtractResult::kDamaged) +
         QString("\n是否删除这个安装包并重新下载？");
}

QString FolderNotWritableText() {
  return QString("所选目录没有写入权限（只读或属于其他用户），请选择其他目录！");
}

QString OpenerMissingText(const QString& opener, bool local, const QString& target) {
  return local ? QString(
                     "没有找到打开文件夹的程序（%1），文件夹没有打开。请安装 "
                     "xdg-utils，或在文件管理器中打开：\n%2")
                     .arg(opener, target)
               : QString(
                     "没有找到打开网页的程序（%1），网页没有打开。请安装 "
                     "xdg-utils，或在浏览器中打开：\n%2")
                     .arg(opener, target);
}

QString SettingsNotSavedText(const QStringList& places) {
  return QString(
             "设置未能保存：无法写入 %1。请确认该位置可以写入（不是只读）后重新设置。")
      .arg(places.join("、"));
}

QString GameNotListedText() {
  return QString("游戏列表中没有这个游戏，请重新启动客户端后再试。");
}

QString StartFailureText(ProgramRole role,
                         const StartResult& start,
                         const QString& program_path,
                         InstallWayOn way_on) {
  if (start.started())
    return QString();
  const bool game = role == ProgramRole::kGame;
  const QString head = game                          ? QString("启动游戏失败：")
                       : role == ProgramRole::kPatch ? QString("更新程序无法启动：")
                                                     : QString("安装程序无法启动：");
  // "...后" followed by the way to try again.
  const QString again = game ? QString("再试。")
                        : role == ProgramRole::kPatch
                            ? QString("，") + kRepatchFromMyGames + "。"
                            : QString("，") + ShortReinstall(way_on) + "。";
  const QString runner = QString::fromStdString(start.runner);
  // A game's program by its path; a package or the patcher by its name.
  const QString file = game ? program_path : QFileInfo(program_path).fileName();
  switch (start.failure) {
    case StartFailure::kNone:
      return QString();
    case StartFailure::kFileMissing:
      // A patch missing from the download folder is downloaded again
      // (InstallEnd::kPackageMissing), never told here.
      if (game)
        return head + QString("找不到游戏程序 %1\n请").arg(file) + kDownloadFromLibrary +
               QString("重新安装。");
      return head + QString("找不到 %1，安装包可能不完整。\n").arg(file) + kAskService;
    // The runner is a value of the deployment that no window of the program
    // sets: the user can make a runner that is set work again, not set one.
    case StartFailure::kNoRunner:
      return head +
             QString(
                 "%1 是Windows程序，本客户端没有设置运行Windows程序的程序（如Wine）。\n")
                 .arg(file) +
             kAskService;
    case StartFailure::kRunnerUnusable:
      return head +
             QString(
                 "运行Windows程序的程序 %1 不存在或不能运行。\n"
                 "请确认它已安装并可以运行后")
                 .arg(runner) +
             again;
    case StartFailure::kNotPermitted:
      if (game)
        return head + QString(
                          "没有运行游戏程序 %1 的权限。\n"
                          "请检查游戏目录的权限（“我的游戏”中的“打开游戏目录”打开它）"
                          "后再试。")
                          .arg(file);
      return head +
             QString(
                 "没有运行 %1 的权限（下载目录所在的磁盘可能不允许运行程序）。\n"
                 "请检查下载目录的权限后")
                 .arg(file) +
             again;
    case StartFailure::kNotAProgram:
      if (game)
        return head +
               QString(
                   "%1 不是本系统可以运行的程序，文件可能已损坏。\n请删除游戏目录后，")
                   .arg(file) +
               kDownloadFromLibrary + QString("重新安装。");
      if (role == ProgramRole::kPatch)
        return head + QString("%1 不是本系统可以运行的程序，无法更新。\n").arg(file) +
               kAskService;
      return head +
             QString("%1 既不是压缩包也不是本系统可以运行的安装程序，无法安装。\n")
                 .arg(file) +
             kAskService;
    case StartFailure::kNoResources:
      return head + QString("系统内存或进程数不足。\n请关闭一些程序后") + again;
    case StartFailure::kLookProgramFailed:
      return head + LookProgramMissingText();
    case StartFailure::kSystemError:
      return head +
             QString("系统拒绝启动 %1（错误代码%2）。\n请重新启动客户端后")
                 .arg(file, QString::number(start.system_error)) +
             again;
  }
  return QString();
}

QString AccountErrorText(au::ErrorCode code) {
  switch (code) {
    case au::au_connect_failed:
      return QStringLiteral(
          "无法连接账号服务器，没有登录。\n请检查网络连接后再点击“登录”；"
          "仍然不行时服务器可能正在维护，请稍后再试。");
    case au::au_send_failed:
      return QStringLiteral(
          "登录请求没有送到账号服务器（连接已断开）。\n请再点击“登录”重试。");
    case au::au_read_header_failed:
      return QStringLiteral(
          "与账号服务器的连接中断，没有登录。\n客户端正在重新连接，请稍后再点击“登录”。");
    case au::au_read_body_failed:
      return QStringLiteral(
          "账号服务器的回复不完整，连接已断开，没有登录。\n请再点击“登录”重试。");
    case au::au_unknown_message:
      return QStringLiteral(
          "账号服务器的回复无法识别，连接已断开，没有登录。\n"
          "请再点击“登录”重试；仍然不行时请更新客户端。");
    case au::au_ok:
    case au::au_refused:
      break;
  }
  return QStringLiteral("与账号服务器通信出错，没有登录。\n请再点击“登录”重试。");
}
