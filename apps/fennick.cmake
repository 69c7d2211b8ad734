corvalent_app(fennick DEPS corvalent_cuda)
