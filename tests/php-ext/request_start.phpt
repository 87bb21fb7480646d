--TEST--
The start-of-request rules are judged once per request and logged
--INI--
vesk.install_dir={PWD}/install/start
error_log={PWD}/request_start.log
--FILE--
<?php
var_dump(system("echo vesk-harmless"));
echo file_get_contents(__DIR__ . "/request_start.log");
?>
--CLEAN--
<?php
@unlink(__DIR__ . "/request_start.log");
?>
--EXPECTF--
vesk-harmless
string(13) "vesk-harmless"
[%s] vesk: rule=7001 action=log description="Every request is reported" function=- script=%srequest_start.php line=0
