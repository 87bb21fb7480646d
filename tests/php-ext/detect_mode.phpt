--TEST--
vesk.mode=detect lets refused calls run and logs them as would-block; the parameter is escaped and cut at vesk.log_max_len
--INI--
vesk.install_dir={PWD}/install/basic
vesk.mode=detect
vesk.log_max_len=40
error_log={PWD}/detect_mode.log
--FILE--
<?php
var_dump(system("echo vesk-forbidden"));
var_dump(system("echo vesk-forbidden \"q\" \\ \t\x01\xc3\xa9 and a long tail that is cut off"));
echo file_get_contents(__DIR__ . "/detect_mode.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/detect_mode.log");
?>
--EXPECTF--
vesk-forbidden
string(14) "vesk-forbidden"
vesk-forbidden q %a
string(%d) "%a"
[%s] vesk: rule=1001 action=would-block description="Forbidden command" function=system script=%sdetect_mode.php line=2 param="echo vesk-forbidden"
[%s] vesk: rule=1001 action=would-block description="Forbidden command" function=system script=%sdetect_mode.php line=3 param="echo vesk-forbidden \"q\" \\ \t\x01\xc3\xa9 and a lon"
