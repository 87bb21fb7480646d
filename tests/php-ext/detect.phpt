--TEST--
Verdicts that do not block write one line to the error log and let the call run
--INI--
vesk.install_dir={PWD}/install/basic
error_log={PWD}/detect.log
--FILE--
<?php
var_dump(system("echo vesk-watched"));
// Internal rules only log, even with a blocking action.
var_dump(system("echo vesk-internal"));
// A write-logger's call that matches no rule is no detection (vesk.audit is off).
var_dump(file_put_contents(__DIR__ . "/detect.out", "x"));
var_dump(system("echo vesk-harmless"));
echo file_get_contents(__DIR__ . "/detect.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/detect.log");
@unlink(__DIR__ . "/detect.out");
?>
--EXPECTF--
vesk-watched
string(12) "vesk-watched"
vesk-internal
string(13) "vesk-internal"
int(1)
vesk-harmless
string(13) "vesk-harmless"
[%s] vesk: rule=1002 action=log description="Watched command" function=system script=%sdetect.php line=2 param="echo vesk-watched"
[%s] vesk: rule=130001 action=log description="Internal probe" function=system script=%sdetect.php line=4 param="echo vesk-internal"
